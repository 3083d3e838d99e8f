import type { ReactNode } from "react";

export type ToastKind = "success" | "error" | "loading" | "info" | (string & {});

export interface ToastItem {
  id: number;
  content: ReactNode;
  kind: ToastKind;
}

export const MAX_TOASTS = 3;

// One list per window, oldest first. The snapshot is replaced on every change so that
// subscribers can compare by identity.
export class ToastStore {
  private items: readonly ToastItem[] = [];
  private lastId = 0;
  private readonly subscribers = new Set<() => void>();

  add(content: ReactNode, kind: ToastKind): number {
    this.lastId += 1;
    const toast: ToastItem = { id: this.lastId, content, kind };
    this.items = [...this.items.slice(-(MAX_TOASTS - 1)), toast];
    this.notify();
    return toast.id;
  }

  remove(id: number): void {
    if (!this.items.some((toast) => toast.id === id)) return;
    this.items = this.items.filter((toast) => toast.id !== id);
    this.notify();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  };

  snapshot = (): readonly ToastItem[] => this.items;

  private notify(): void {
    for (const listener of [...this.subscribers]) listener();
  }
}

export const windowToasts = new ToastStore();
