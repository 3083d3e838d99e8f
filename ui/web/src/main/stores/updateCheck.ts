// The update check belongs to the update dialog; any page asks for it with this window event.
export const CHECK_UPDATE_EVENT = "corvane.check-update";

export function requestUpdateCheck(): void {
  window.dispatchEvent(new CustomEvent(CHECK_UPDATE_EVENT));
}
