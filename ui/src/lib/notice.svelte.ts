// The page's single notice, shown by the Toast. Every error that a view does not
// show in place goes through showNotice.

export interface Notice {
  id: number;
  message: string;
}

/** How long a notice stays. */
export const NOTICE_MS = 6000;

let nextId = 1;

export const notices = $state<{ current: Notice | null }>({ current: null });

export function showNotice(message: string): void {
  notices.current = { id: nextId++, message };
}

/** Closes the notice with this id; a newer notice stays. */
export function closeNotice(id: number): void {
  if (notices.current?.id === id) notices.current = null;
}
