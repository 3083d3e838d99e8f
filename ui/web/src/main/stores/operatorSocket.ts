import { invoke } from "../../bridge/bridge";

// What the operator's support socket needs of the backend, for the notification hub and the
// support chat alike: the account's requests (its socket ticket among them) and the gateway
// address the socket opens at.
export const operatorSocketAccess = {
  request: (action: string, payload?: unknown) => invoke("account_request", payload === undefined ? { action } : { action, payload }),
  gateway: () => invoke<string>("account_gateway"),
};
