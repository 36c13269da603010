// Ctrl+C (or Ctrl+X, Ctrl+Insert) with nothing selected would make the web view put an empty
// text on the system clipboard and so throw away what the user copied just before, such as a
// password copied with its button. The key press is cancelled before it becomes a copy command
// when there is no selection; with selected text it goes ahead as usual. (Cancelling the copy
// event itself would not help: the web view then writes the event's empty data instead.)

function has_selection(doc) {
  const active = doc.activeElement;
  if (active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA')) {
    try {
      if (active.selectionStart !== null && active.selectionStart !== active.selectionEnd) return true;
    } catch {
      // input types without a text selection (checkbox, range) fall through to the page's one
    }
  }
  const selection = doc.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString() !== '';
}

function is_copy_key(event) {
  if (event.altKey) return false;
  const key = event.key.toLowerCase();
  if ((event.ctrlKey || event.metaKey) && (key === 'c' || key === 'x')) return true;
  return event.ctrlKey && key === 'insert';
}

export function guard_empty_copies(doc = document) {
  doc.addEventListener(
    'keydown',
    (event) => {
      if (is_copy_key(event) && !has_selection(doc)) event.preventDefault();
    },
    true,
  );
}
