#pragma once
// The kernel hosted by the background service: its log as the service keeps it.
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/service_ipc/pipe_client.h"
#include "platform/file_security.h"
#include "platform/paths.h"

namespace engine::service_ipc {

// The hosted kernel's recent output lines. Blocking.
base::Result<std::vector<std::string>> fetch_hosted_core_logs(const ServiceLink& link, const platform::Paths& paths,
                                                              platform::FileSecurity& security);

}  // namespace engine::service_ipc
