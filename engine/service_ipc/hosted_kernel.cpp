#include "engine/service_ipc/hosted_kernel.h"

#include "engine/service_ipc/owner.h"

namespace engine::service_ipc {

base::Result<std::vector<std::string>> fetch_hosted_core_logs(const ServiceLink& link, const platform::Paths& paths,
                                                              platform::FileSecurity& security) {
  const ClientCredentials credentials = TRY(ensure_owner_token(paths, security));
  return judge_answer(link.get_hosted_core_logs(credentials));
}

}  // namespace engine::service_ipc
