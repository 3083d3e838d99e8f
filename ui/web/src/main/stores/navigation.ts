// The main window's page stack: page keys (which are also the page titles) with backward and
// forward history. Kept as plain values so the root page and the tests share one reducer.

export const HOME = "加速";
export const LINES_REQUEST = "线路";
export const CONNECTIONS = "连接";
export const LOGS = "活动";
export const SUPPORT = "联系客服";
export const ACCOUNT = "我的";
export const PLANS = "套餐";
export const ORDERS = "我的订单";
export const INVITE = "邀请";
export const HELP = "帮助中心";
export const SETTINGS = "设置";
export const BUILTIN_PROXY = "内置代理";
export const MAINTENANCE = "系统维护";
export const LANGUAGE_PAGE = "应用语言";
export const DEVICES = "设备管理";

export const ADVANCED_PAGES = ["高级配置", "TUN 协议栈", "MTU", "IPv6", "DNS", "路由规则", "规则", "局域网代理", "端口转发", "内存"] as const;

// Every key that has a screen; any other key (an operator's link or advertisement naming a page
// this client does not have) opens the home page.
const PAGES = new Set<string>([
  HOME,
  CONNECTIONS,
  LOGS,
  SUPPORT,
  ACCOUNT,
  PLANS,
  ORDERS,
  INVITE,
  HELP,
  SETTINGS,
  BUILTIN_PROXY,
  MAINTENANCE,
  LANGUAGE_PAGE,
  DEVICES,
  ...ADVANCED_PAGES,
]);

const SETTINGS_LIKE = new Set<string>([
  CONNECTIONS,
  ORDERS,
  SETTINGS,
  LOGS,
  "应用语言",
  BUILTIN_PROXY,
  "系统维护",
  DEVICES,
  ...ADVANCED_PAGES,
]);

export function isSettingsLike(page: string): boolean {
  return SETTINGS_LIKE.has(page);
}

// The title a settings-like page shows in its header.
export function headerTitle(page: string): string {
  if (page === LOGS) return "日志";
  if (page === CONNECTIONS) return "实时连接";
  return page;
}

export interface PageStack {
  pages: readonly string[];
  index: number;
}

export const INITIAL_STACK: PageStack = { pages: [HOME], index: 0 };

export function currentPage(stack: PageStack): string {
  return stack.pages[stack.index] ?? HOME;
}

// Opening a page drops whatever lay ahead of the current position; the lines request is not a
// page of its own but the home page with the line picker open, and a key without a screen is the
// home page too.
export function navigate(stack: PageStack, key: string): PageStack {
  const page = PAGES.has(key) ? key : HOME;
  if (page === currentPage(stack)) return stack;
  const pages = [...stack.pages.slice(0, stack.index + 1), page];
  return { pages, index: pages.length - 1 };
}

export function canGoBack(stack: PageStack): boolean {
  return stack.index > 0;
}

export function canGoForward(stack: PageStack): boolean {
  return stack.index < stack.pages.length - 1;
}

export function goBack(stack: PageStack): PageStack {
  return canGoBack(stack) ? { ...stack, index: stack.index - 1 } : stack;
}

export function goForward(stack: PageStack): PageStack {
  return canGoForward(stack) ? { ...stack, index: stack.index + 1 } : stack;
}
