// Written by command_types_gen from the command table (app/command_table.h); do not edit.
// After a change to the table: scripts/build release command_types_gen &&
//   build/release/app/command_types_gen ui/web/src/bridge/commands.ts

export type EngineName = "pelk" | "mihomo" | "sing-box";

// The arguments of each command the backend answers.
export interface CommandArgTypes {
  autostart_status: Record<string, never>;
  notification_permission: { request: boolean };
  notification_send: { title: string; body: string; push: unknown };
  notification_open_settings: Record<string, never>;
  desktop_status: Record<string, never>;
  shell_sync: { state: object };
  shell_window_action: { action: string };
  clipboard_write_text: { text: string };
  account_request: { action: string; payload?: unknown | null };
  account_gateway: Record<string, never>;
  account_forget: Record<string, never>;
  account_open_policy: { kind: string };
  account_open_https: { target: string };
  support_upload: { name: string; data: string; nonce: string; batch?: string | null };
  support_choose_files: { kind: string };
  support_preview: { id: string };
  support_download: { id: string; name: string };
  support_overlay_level: Record<string, never>;
  connection_policy_cached: Record<string, never>;
  connection_rules_state: { nodeId?: string | null };
  connection_rules_validate: { source: string; nodeId?: string | null; settings: object };
  connection_rules_select: { source: string; nodeId?: string | null };
  subscriptions_list: Record<string, never>;
  subscription_save: { id?: string | null; name: string; url?: string | null; nodes: readonly object[]; airportRules?: object | null; usage?: string | null };
  account_routes_clear: Record<string, never>;
  nodes_list: Record<string, never>;
  node_current: Record<string, never>;
  node_auto_latency: Record<string, never>;
  node_connect: { id: string; mode?: string | null; systemProxy?: boolean | null; tun?: boolean | null; refreshOnly?: boolean | null; applySettings?: boolean | null };
  node_prepare: { id: string };
  node_initialize: { id: string };
  connection_set: { systemProxy: boolean; tun: boolean };
  connection_mode_set: { mode: string; enabled: boolean };
  node_latency: { id: string };
  latency_batch_begin: { mode?: "quick" | null; force?: boolean | null };
  latency_batch_node: { batchId: number; id: string };
  latency_cancel: Record<string, never>;
  core_check: { engine: EngineName; config: string };
  core_start: { engine: EngineName; config: string };
  core_stop: Record<string, never>;
  core_config_load: { engine: EngineName };
  core_config_save: { engine: EngineName; config: string };
  core_logs: { engine: EngineName };
  core_runtime: Record<string, never>;
  tun_check: { id: string };
  tun_service_status: Record<string, never>;
  startup_service_status: Record<string, never>;
  startup_prepare_service: { required: boolean };
  tun_service_action: { action: string };
  connection_stats: Record<string, never>;
  connection_close: { session: string; id: string };
  client_connection_event: { mode: string; event: string; elapsedMs?: number | null; timestampMs: number };
  core_versions: Record<string, never>;
  protocol_engines: Record<string, never>;
  system_proxy_status: Record<string, never>;
  system_proxy_set: { service: string; enabled: boolean };
  system_proxy_release: Record<string, never>;
  system_proxy_services: Record<string, never>;
  connection_state: Record<string, never>;
  advanced_lan_info: Record<string, never>;
  advanced_ipv6_check: Record<string, never>;
  advanced_ipv6_device: Record<string, never>;
  maintenance_status: Record<string, never>;
  maintenance_proxy_state: Record<string, never>;
  maintenance_proxy_toggle: { enabled: boolean };
  maintenance_set: { key: string; enabled: boolean };
  maintenance_proxy_save: { enabled: boolean; url: string; username: string; password: string };
  maintenance_proxy_entries: Record<string, never>;
  maintenance_proxy_entry_save: { id?: string | null; name: string; url: string; username: string; password: string };
  maintenance_proxy_entry_remove: { id: string };
  maintenance_proxy_entry_select: { id: string };
  maintenance_proxy_select: { enabled: boolean };
  maintenance_proxy_ping: { id: string };
  maintenance_proxy_sync: Record<string, never>;
  maintenance_run: { action: string };
  advanced_load: Record<string, never>;
  advanced_save: { settings: object };
  advanced_select_route_mode: { mode: string };
  advanced_memory: Record<string, never>;
  update_check: Record<string, never>;
  update_open_download: { version: string };
  update_download: { version?: string | null };
  update_cancel: Record<string, never>;
  update_install: { version?: string | null };
}

export type CommandName = keyof CommandArgTypes;
