import type { Row } from "../row";

// Notices centre and desktop notifications.
export const NOTICES_ROWS: readonly Row[] = [
  ["我的消息", "My messages", "Мои сообщения"],
  ["系统公告", "Announcements", "Объявления"],
  ["活动消息", "Promotions", "Акции"],
  ["系统通知", "System notice", "Системное уведомление"],
  ["客服消息", "Support message", "Сообщение поддержки"],
  ["暂无消息", "No messages yet", "Сообщений пока нет"],
  ["暂无系统公告", "No announcements yet", "Объявлений пока нет"],
  ["暂无活动消息", "No promotions yet", "Акций пока нет"],
  ["未读", "Unread", "Не прочитано"],
  ["详情", "Details", "Подробнее"],
  ["返回消息列表", "Back to messages", "Назад к сообщениям"],
  ["全部标为已读", "Mark all as read", "Отметить все как прочитанные"],
  ["一键清理未读消息", "Clear all unread messages at once", "Сразу отметить все непрочитанные"],
  ["关闭消息", "Close messages", "Закрыть сообщения"],
  ["查看系统公告与活动消息", "Announcements and promotions", "Объявления и акции"],
  ["图片预览", "Image preview", "Просмотр изображения"],
  ["查看消息原图", "The message's original image", "Исходное изображение сообщения"],
  ["关闭图片预览", "Close image preview", "Закрыть просмотр изображения"],
  ["重试", "Retry", "Повторить"],
  ["昨天", "Yesterday", "Вчера"],
  ["[图片]", "[Image]", "[Изображение]"],
  ["消息刷新失败，请检查网络后重试", "Unable to refresh messages. Check the network and try again.", "Не удалось обновить сообщения. Проверьте сеть и повторите попытку."],
  ["已读状态保存失败，请重试", "Unable to save the read state. Try again.", "Не удалось сохранить отметку о прочтении. Повторите попытку."],
];
