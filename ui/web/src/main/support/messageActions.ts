// What a message's menu offers besides the reactions: reply and copy for text; reply, view, save
// and copy the name for an attachment.
import { Copy, Download, Eye, Reply } from "lucide-react";
import type { ChatMessage } from "./model";

export type ActionId = "reply" | "copy" | "view" | "save" | "copy-name";

export interface MenuAction {
  id: ActionId;
  label: string;
  // The menu window's name of the icon, and the page's own.
  icon: "reply" | "copy" | "image" | "video" | "file" | "download";
  Icon: typeof Reply;
}

export function actionsOf(message: ChatMessage): MenuAction[] {
  const reply: MenuAction = { id: "reply", label: "回复", icon: "reply", Icon: Reply };
  if (message.type !== "attachment") return [reply, { id: "copy", label: "复制文本", icon: "copy", Icon: Copy }];
  const kind = message.attachment_kind ?? "file";
  const view = kind === "image" ? "查看图片" : kind === "video" ? "播放视频" : "查看文件";
  return [
    reply,
    { id: "view", label: view, icon: kind, Icon: Eye },
    { id: "save", label: "保存附件", icon: "download", Icon: Download },
    { id: "copy-name", label: "复制文件名", icon: "copy", Icon: Copy },
  ];
}

const ACTION_IDS = new Set<string>(["reply", "copy", "view", "save", "copy-name"]);
export const isActionId = (id: string): id is ActionId => ACTION_IDS.has(id);
