// Rich text, the logs page and the help centre.
import type { Row } from "../row";

export const LOGS_HELP_ROWS: readonly Row[] = [
  // Rich text.
  ["点击放大查看", "Click to enlarge", "Нажмите, чтобы увеличить"],
  ["图片", "Image", "Изображение"],

  // Logs page.
  ["运行日志", "Runtime log", "Журнал работы"],
  ["一键复制", "Copy all", "Копировать всё"],
  ["复制当前筛选的日志", "Copy the filtered log", "Скопировать отфильтрованный журнал"],
  ["已复制", "Copied", "Скопировано"],
  ["暂停刷新", "Pause updates", "Приостановить"],
  ["继续刷新", "Resume updates", "Продолжить"],
  ["刷新日志", "Refresh log", "Обновить журнал"],
  ["搜索日志内容", "Search the log", "Поиск по журналу"],
  ["搜索日志", "Search log", "Поиск в журнале"],
  ["日志级别", "Log level", "Уровень журнала"],
  ["全部级别", "All levels", "Все уровни"],
  ["错误", "Error", "Ошибка"],
  ["警告", "Warning", "Предупреждение"],
  ["信息", "Info", "Инфо"],
  ["调试", "Debug", "Отладка"],
  ["时间", "Time", "Время"],
  ["级别", "Level", "Уровень"],
  ["内容", "Message", "Сообщение"],
  ["内核运行日志", "Kernel runtime log", "Журнал работы ядра"],
  ["没有匹配日志", "No matching log entries", "Нет подходящих записей"],
  ["暂无运行日志", "No log entries yet", "Записей пока нет"],
  ["（域名规则）", " (domain rules)", " (правила доменов)"],
  ["（IP 规则）", " (IP rules)", " (правила IP)"],

  // Help centre.
  ["您好，请问如何帮助您？", "Hello, how can we help you?", "Здравствуйте, чем можем помочь?"],
  ["搜索问题或关键词", "Search questions or keywords", "Поиск вопросов или ключевых слов"],
  ["搜索帮助", "Search help", "Поиск в справке"],
  ["没有找到相关问题", "No matching questions found", "Подходящих вопросов не найдено"],
  ["暂无帮助文章，请稍后再来。", "No help articles yet. Please check back later.", "Статей справки пока нет. Загляните позже."],
];
