#include "app/unbuilt_services.h"

namespace app {

base::Task<base::Status> UnbuiltEngine::shutdown_engine() { co_return base::Status{}; }
base::Task<void> UnbuiltEngine::prefill_service_status() { co_return; }
base::Task<void> UnbuiltNetwork::run_proxy_guard() { co_return; }
base::Status UnbuiltLines::load_connection_policy() { return base::fail("连接策略尚未加载，请稍后重试"); }

}  // namespace app
