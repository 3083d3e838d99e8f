// The one translation table: Chinese source text (exactly as the screens write it) to
// [English, Russian]. Order matters: when two rows share an English text the later row wins
// the reverse lookup, and templates of equal length are tried in table order.
// Every screen adds the rows for the texts it shows; the coverage test fails otherwise.

import { BACKEND_ROWS } from "./backendRows";
import { ACCOUNT_ROWS } from "./rows/account";
import { ADVANCED_ROWS } from "./rows/advanced";
import { CONNECTION_ROWS } from "./rows/connection";
import { LOGS_HELP_ROWS } from "./rows/logsHelp";
import { NOTICES_ROWS } from "./rows/notices";
import { PLANS_ROWS } from "./rows/plans";
import { INVITE_ROWS } from "./rows/invite";
import { SETTINGS_ROWS } from "./rows/settings";
import { SUPPORT_ROWS } from "./rows/support";
import { SUPPORT_WINDOWS_ROWS } from "./rows/supportWindows";
import type { Row } from "./row";
import { UPDATES_ROWS } from "./rows/updates";

export type { Row } from "./row";

export const TABLE: readonly Row[] = [
  // Connection feedback and window controls.
  ["关闭", "Close", "Закрыть"],
  ["上一页", "Previous page", "Предыдущая страница"],
  ["下一页", "Next page", "Следующая страница"],
  ["刷新", "Refresh", "Обновить"],
  ["已刷新", "Refreshed", "Обновлено"],
  ["客户端正在退出，已取消启动", "The client is exiting. Start cancelled.", "Клиент завершает работу. Запуск отменён."],
  ["系统代理已被其他程序更改，本客户端已停止接管", "Another program changed the system proxy. The client no longer manages it.", "Другая программа изменила системный прокси. Клиент больше им не управляет."],
  ["Windows 仅支持当前用户代理", "Windows supports only the current user's proxy", "Windows поддерживает только прокси текущего пользователя"],
  ["系统代理仍指向本客户端，请先恢复原代理", "The system proxy still points to this client. Restore the original proxy first.", "Системный прокси всё ещё указывает на этот клиент. Сначала восстановите исходный прокси."],
  ["应用名称无效", "Invalid application name", "Недопустимое имя приложения"],
  ["托盘图标无效", "Invalid tray icon", "Недопустимый значок в трее"],
  ["更新任务正在进行", "An update task is already running", "Задача обновления уже выполняется"],

  // Root page: pages, navigation, toolbar and window controls.
  ["岚帆加速器", "Lanfan Accelerator", "Ланьфань Ускоритель"],
  ["加速", "Boost", "Ускорение"],
  ["套餐", "Plans", "Тарифы"],
  ["我的订单", "My orders", "Мои заказы"],
  ["邀请", "Invite", "Приглашения"],
  ["我的", "Account", "Аккаунт"],
  ["线路", "Lines", "Линии"],
  ["帮助中心", "Help center", "Центр помощи"],
  ["联系客服", "Contact support", "Поддержка"],
  ["连接", "Connections", "Подключения"],
  ["实时连接", "Live connections", "Активные подключения"],
  ["活动", "Activity", "Активность"],
  ["日志", "Logs", "Журнал"],
  ["系统维护", "Maintenance", "Обслуживание"],
  ["内置代理", "Built-in proxy", "Встроенный прокси"],
  ["内置代理已启用", "Built-in proxy enabled", "Встроенный прокси включён"],
  ["设备管理", "Devices", "Устройства"],
  ["消息通知", "Notifications", "Уведомления"],
  ["高级配置", "Advanced", "Расширенные настройки"],
  ["TUN 协议栈", "TUN stack", "Стек TUN"],
  ["路由规则", "Routing rules", "Правила маршрутизации"],
  ["规则", "Rules", "Правила"],
  ["端口转发", "Port forwarding", "Переадресация портов"],
  ["内存", "Memory", "Память"],
  ["主菜单", "Main menu", "Главное меню"],
  ["工具", "Tools", "Инструменты"],
  ["核心日志", "Kernel log", "Журнал ядра"],
  ["支持", "Support", "Поддержка"],
  ["后退", "Back", "Назад"],
  ["前进", "Forward", "Вперёд"],
  ["刷新线路", "Refresh lines", "Обновить линии"],
  ["刷新当前页面", "Refresh this page", "Обновить страницу"],
  ["未登录", "Not signed in", "Вход не выполнен"],
  ["登录账号", "Sign in", "Войти"],
  ["余额 ¥", "Balance ¥", "Баланс ¥"],
  ["余额充值", "Top up balance", "Пополнить баланс"],
  ["切换白天模式", "Switch to light mode", "Светлая тема"],
  ["切换暗黑模式", "Switch to dark mode", "Тёмная тема"],
  ["消息通知 · 暂无未读", "Notifications · none unread", "Уведомления · нет непрочитанных"],
  ["切换语言", "Change language", "Сменить язык"],
  ["窗口控制", "Window controls", "Управление окном"],
  ["最小化", "Minimize", "Свернуть"],
  ["最大化", "Maximize", "Развернуть"],
  ["还原窗口", "Restore window", "Восстановить окно"],
  ["关闭窗口", "Close window", "Закрыть окно"],

  // Route mode menu.
  ["分流模式", "Route mode", "Режим маршрутизации"],
  ["连接模式由管理员设置", "The connection mode is set by your administrator", "Режим подключения задан администратором"],
  ["加载中", "Loading", "Загрузка"],
  ["全局代理", "Global proxy", "Глобальный прокси"],
  ["全局直连", "Direct for all", "Всё напрямую"],
  ["模式已保存，下次连接生效", "Mode saved. It applies from the next connection.", "Режим сохранён. Он вступит в силу при следующем подключении."],

  // Live connections and traffic.
  ["上传速率", "Upload", "Отдача"],
  ["下载速率", "Download", "Загрузка"],
  ["当前连接", "Connections now", "Текущие подключения"],
  ["累计上传", "Total uploaded", "Всего отдано"],
  ["累计下载", "Total downloaded", "Всего загружено"],
  ["累计流量", "Total traffic", "Всего трафика"],
  ["正在加载流量图表…", "Loading the traffic chart…", "Загрузка графика трафика…"],
  ["搜索网站、地址或线路", "Search sites, addresses or lines", "Поиск сайтов, адресов или линий"],
  ["搜索连接", "Search connections", "Поиск подключений"],
  ["连接排序", "Sort connections", "Сортировка подключений"],
  ["默认顺序", "Default order", "По умолчанию"],
  ["下载流量最多", "Most downloaded", "Больше всего загружено"],
  ["上传流量最多", "Most uploaded", "Больше всего отдано"],
  ["直连", "Direct", "Напрямую"],
  ["自动选择", "Automatic", "Автовыбор"],
  ["开启加速后，可查看正在连接的网站。", "Turn on boosting to see the sites being connected.", "Включите ускорение, чтобы видеть подключаемые сайты."],
  ["暂时无法读取连接，正在自动重试。", "Cannot read the connections right now. Retrying automatically.", "Сейчас не удаётся прочитать подключения. Повтор выполняется автоматически."],
  ["正在读取连接…", "Reading connections…", "Чтение подключений…"],
  ["没有找到匹配的连接", "No matching connections", "Подходящих подключений нет"],
  ["暂无活动连接，打开网站后会自动显示。", "No active connections. They appear once you open a site.", "Активных подключений нет. Они появятся, когда вы откроете сайт."],
  ["网站 / 目标地址", "Site / destination", "Сайт / адрес"],
  ["使用线路", "Line used", "Линия"],
  ["上传 / 下载", "Upload / download", "Отдача / загрузка"],
  ["断开", "Close", "Разорвать"],
  ["断开 {target}", "Close {target}", "Разорвать {target}"],
  ["断开中…", "Closing…", "Разрыв…"],
  ["上传", "Upload", "Отдача"],
  ["下载", "Download", "Загрузка"],
  ["实时流量", "Live traffic", "Трафик в реальном времени"],
  ["本次加速的上传与下载速率", "Upload and download rates of this session", "Скорости отдачи и загрузки в этом сеансе"],
  ["开启加速后自动统计", "Counted automatically once boosting is on", "Считается автоматически после включения ускорения"],
  ["等待流量数据…", "Waiting for traffic data…", "Ожидание данных о трафике…"],
  ["暂无流量数据", "No traffic data yet", "Данных о трафике пока нет"],
  ["流量时间范围", "Traffic time range", "Период трафика"],
  ["实时", "Live", "Сейчас"],
  ["最近 5 分钟", "Last 5 minutes", "Последние 5 минут"],
  ["最近 10 分钟", "Last 10 minutes", "Последние 10 минут"],
  ["上传和下载速率图表", "Chart of upload and download rates", "График скоростей отдачи и загрузки"],

  // Routing modes.
  ["规则模式", "Rule mode", "Режим правил"],
  ["全局模式", "Global mode", "Глобальный режим"],
  ["直连模式", "Direct mode", "Прямой режим"],

  // Start, render failure, toasts.
  ["界面加载出现异常", "The interface failed to load", "Не удалось загрузить интерфейс"],
  ["重新加载", "Reload", "Перезагрузить"],
  ["操作提示", "Notifications", "Уведомления о действиях"],
  ["关闭提示", "Close message", "Закрыть сообщение"],

  // Theme and language.
  ["显示与外观", "Display and appearance", "Экран и оформление"],
  ["主题模式", "Theme", "Тема"],
  ["跟随系统", "System", "Как в системе"],
  ["白天", "Light", "Светлая"],
  ["暗黑", "Dark", "Тёмная"],
  ["应用语言", "Language", "Язык приложения"],
  ["简体中文", "Simplified Chinese", "Упрощённый китайский"],
  ["English", "English", "English"],
  ["Русский", "Русский", "Русский"],

  // Settings page, about.
  ["设置", "Settings", "Настройки"],
  ["关于", "About", "О программе"],
  ["当前版本", "Current version", "Текущая версия"],
  ["检查更新", "Check for updates", "Проверить обновления"],

  // Library labels and short words.
  ["Previous slide", "Previous slide", "Предыдущий слайд"],
  ["Next slide", "Next slide", "Следующий слайд"],
  ["Close", "Close", "Закрыть"],
  ["NEW", "NEW", "НОВОЕ"],

  // Label rows: a label, a full-width colon and a free text after it.
  ["系统代理守护未完成：", "System proxy guard could not finish:", "Не удалось применить защиту системного прокси:"],
  ["登录时间：", "Signed in:", "Время входа:"],
  ["设备已下线，断开失败：", "Device signed out. Unable to disconnect:", "Сеанс завершён. Не удалось отключиться:"],
  ["不支持此邮箱，请使用：", "This email domain is not supported. Use:", "Этот домен почты не поддерживается. Используйте:"],
  ["选择代理：", "Select proxy:", "Выбрать прокси:"],
  ["代理详情：", "Proxy details:", "Сведения о прокси:"],
  ["删除代理：", "Delete proxy:", "Удалить прокси:"],
  ["检查更新失败：", "Unable to check for updates:", "Не удалось проверить обновления:"],
  ["退出清理未完成：", "Exit cleanup did not finish:", "Очистка при выходе не завершена:"],
  ["恢复系统代理失败：", "Unable to restore the system proxy:", "Не удалось восстановить системный прокси:"],

  // Count units.
  ["条", "items", "записей"],
  ["个连接", "connections", "соединений"],
  ["条规则", "rules", "правил"],
  ["种协议", "protocols", "протоколов"],
  ["毫秒", "ms", "мс"],

  // Templates: placeholders in braces are filled from the displayed text.
  ["{label}；{error}", "{label}; {error}", "{label}; {error}"],
  ["已更新 {count} 条线路", "Updated {count} servers", "Обновлено серверов: {count}"],
  ["已清理 {count} 项缓存，账号和设置已保留", "Cleared {count} cache entries. Account and settings kept.", "Удалено записей кэша: {count}. Аккаунт и настройки сохранены."],
  ["{label} · HTTPS {delay} ms · 总耗时 {total} ms · QUIC RTT {rtt} ms", "{label} · HTTPS {delay} ms · Total {total} ms · QUIC RTT {rtt} ms", "{label} · HTTPS {delay} мс · Всего {total} мс · QUIC RTT {rtt} мс"],
  ["正在搜索：{query}", "Searching: {query}", "Поиск: {query}"],
  ["{seconds}s 后重发", "Resend in {seconds}s", "Повторная отправка через {seconds} с"],
  ["已选择 {label}，正在应用…", "Selected {label}. Applying…", "Выбрано: {label}. Применение…"],
  ["上移规则 {index}", "Move rule {index} up", "Переместить правило {index} вверх"],
  ["下移规则 {index}", "Move rule {index} down", "Переместить правило {index} вниз"],
  ["删除规则 {index}", "Delete rule {index}", "Удалить правило {index}"],
  ["删除隧道 {index}", "Delete tunnel {index}", "Удалить туннель {index}"],
  ["第 {page} 页广告", "Advertisement page {page}", "Реклама, страница {page}"],
  ["发现新版本 {version}，点击更新", "Version {version} is available. Click to update.", "Доступна версия {version}. Нажмите для обновления."],
  ["客服未读消息 {count} 条", "Support unread messages: {count}", "Непрочитанных сообщений поддержки: {count}"],
  ["线路已更新，重连失败：{error}", "Servers updated, but reconnect failed: {error}", "Серверы обновлены, но подключиться не удалось: {error}"],
  ["DNS 已保存，重连失败：{error}", "DNS saved, but automatic reconnect failed: {error}", "DNS сохранён, но автоматическое подключение не удалось: {error}"],
  ["消息通知 · {count} 条未读", "Notifications · Unread: {count}", "Уведомления · Непрочитано: {count}"],
  ["{hours} 小时 {minutes} 分钟", "{hours} h {minutes} min", "{hours} ч {minutes} мин"],
  ["{minutes} 分钟", "{minutes} min", "{minutes} мин"],
  ["HTTP / SOCKS5\n{address}\n认证：使用设置的用户名和密码", "HTTP / SOCKS5\n{address}\nAuthentication: configured username and password", "HTTP / SOCKS5\n{address}\nАутентификация: заданные имя пользователя и пароль"],
  ["手续费 {amount}", "Fee {amount}", "Комиссия {amount}"],
  ["最低 {amount} 元", "Minimum {amount} CNY", "Минимум {amount} CNY"],
  [" · 最高 {amount} 元", " · Maximum {amount} CNY", " · Максимум {amount} CNY"],
  ["切换分流模式：{mode}", "Switch routing mode: {mode}", "Сменить режим маршрутизации: {mode}"],
  ["分流模式：{mode}", "Routing mode: {mode}", "Режим маршрутизации: {mode}"],
  ["回应 {emoji}", "React with {emoji}", "Реакция {emoji}"],
  ["{action}：{name}", "{action}: {name}", "{action}: {name}"],
  ["{type} · 只读预览", "{type} · Read-only preview", "{type} · Предпросмотр только для чтения"],
  ["取消表情回应 {emoji}", "Remove reaction {emoji}", "Удалить реакцию {emoji}"],
  ["第 {page} 页", "Page {page}", "Страница {page}"],
  ["{count} 行 · {first}–{last} 行", "{count} lines · Lines {first}–{last}", "Строк: {count} · Строки {first}–{last}"],
  ["第 {index} 条线路格式无效", "Invalid format for server {index}", "Недействительный формат сервера {index}"],
  ["第 {index} 条节点引用其他代理，暂不能作为独立线路导入", "Node {index} references another proxy and cannot be imported independently", "Узел {index} ссылается на другой прокси и не может быть импортирован отдельно"],
  ["第 {index} 条线路协议尚不支持：{protocol}", "Server {index} uses an unsupported protocol: {protocol}", "Сервер {index} использует неподдерживаемый протокол: {protocol}"],
  ["昨天 {time}", "Yesterday {time}", "Вчера {time}"],
  ["订阅线路 {index}", "Subscription server {index}", "Сервер подписки {index}"],
  ["链接参数 {key} 暂不能无损转换，请使用 Clash YAML 订阅", "Link parameter {key} cannot be converted losslessly. Use a Clash YAML subscription.", "Параметр ссылки {key} нельзя преобразовать без потерь. Используйте подписку Clash YAML."],
  ["链接协议 {protocol} 暂不支持，请使用 Clash YAML 订阅", "Link protocol {protocol} is unsupported. Use a Clash YAML subscription.", "Протокол ссылки {protocol} не поддерживается. Используйте подписку Clash YAML."],
  ["第 {index} 条线路“{name}”：{error}", "Server {index} “{name}”: {error}", "Сервер {index} «{name}»: {error}"],
  ["第 {index} 条线路：{error}", "Server {index}: {error}", "Сервер {index}: {error}"],
  ["线路名称含控制字符", "The server name contains a control character", "Имя сервера содержит управляющий символ"],
  ["缺少协议类型 type", "The protocol type (type) is missing", "Не указан тип протокола (type)"],
  ["YAML 别名展开后超过 4MB", "YAML aliases expand beyond 4 MB", "После раскрытия псевдонимов YAML документ больше 4 МБ"],
  ["线路名称或服务器地址含控制字符", "The server name or address contains a control character", "Имя или адрес сервера содержит управляющий символ"],
  ["当前未允许{type}上传", "{type} uploads are disabled", "Загрузка вложений типа «{type}» отключена"],
  ["{type}不能超过 {size} MB", "{type} must not exceed {size} MB", "{type}: не более {size} МБ"],
  ["本次图片合计不能超过 {size} MB", "Images must not exceed {size} MB in total", "Общий размер изображений — не более {size} МБ"],
  ["本次视频合计不能超过 {size} MB", "Videos must not exceed {size} MB in total", "Общий размер видео — не более {size} МБ"],
  ["本次文件合计不能超过 {size} MB", "Files must not exceed {size} MB in total", "Общий размер файлов — не более {size} МБ"],
  ["待发送{type}", "Pending {type}", "К отправке: {type}"],
  ["查看待发送{type}", "View pending {type}", "Открыть вложение к отправке: {type}"],
  ["移除待发送{type}", "Remove pending {type}", "Удалить вложение к отправке: {type}"],

  // Rows of the screens, one file each (rows/).
  ...ADVANCED_ROWS,
  ...LOGS_HELP_ROWS,
  ...CONNECTION_ROWS,
  ...SETTINGS_ROWS,
  ...SUPPORT_ROWS,
  ...SUPPORT_WINDOWS_ROWS,
  ...ACCOUNT_ROWS,
  ...PLANS_ROWS,
  ...INVITE_ROWS,
  ...NOTICES_ROWS,
  ...UPDATES_ROWS,

  // The backend's texts (backendRows.ts).
  ...BACKEND_ROWS,
];
