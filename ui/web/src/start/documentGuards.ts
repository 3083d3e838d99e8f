// The page should feel like an application: no browser context menu and no select-all over
// the whole interface, except where the user edits text.

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return (
    target.closest('input, textarea, [contenteditable=""], [contenteditable="true"], [role="textbox"]') !== null
  );
}

export function installDocumentGuards(doc: Document): () => void {
  const contextMenu = (event: Event) => {
    if (!isEditable(event.target)) event.preventDefault();
  };
  const keyDown = (event: KeyboardEvent) => {
    const selectAll = (event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "a";
    if (selectAll && !isEditable(event.target)) event.preventDefault();
  };
  doc.addEventListener("contextmenu", contextMenu);
  doc.addEventListener("keydown", keyDown);
  return () => {
    doc.removeEventListener("contextmenu", contextMenu);
    doc.removeEventListener("keydown", keyDown);
  };
}
