// The page's open surfaces (the dialogs, the palette, the profile editor, the Claude tab with
// its approval card) and the one window listener that hands each Escape to one of them.

export interface Surface {
  /** What the surface covers: an Escape from inside it is offered to it first. */
  readonly element: Element;
  /** A modal surface holds the keyboard: while one is open, only the newest modal hears Escape. */
  readonly modal: boolean;
  /** Acts on the Escape and says whether it took it; one it leaves goes on to the next surface. */
  escape(e: KeyboardEvent): boolean;
  /** Where the focus was when the surface opened, for a surface that hands it back on closing. */
  readonly opener?: Element | null;
}

/** The order in which the open surfaces (oldest first) are offered an Escape from `target`:
 * the newest modal alone; without one, the surfaces that hold the target, innermost first,
 * then the others, newest first. */
export function escapeOrder(open: readonly Surface[], target: EventTarget | null): Surface[] {
  const newestFirst = [...open].reverse();
  const modal = newestFirst.find((s) => s.modal);
  if (modal !== undefined) return [modal];
  const node = target instanceof Node ? target : null;
  const holding = newestFirst.filter((s) => node !== null && s.element.contains(node));
  // The elements that hold one node are nested in one another.
  holding.sort((a, b) => (a.element === b.element ? 0 : a.element.contains(b.element) ? 1 : -1));
  return [...holding, ...newestFirst.filter((s) => !holding.includes(s))];
}

export class SurfaceStack {
  private readonly open: Surface[] = [];

  /** Adds a surface on top; the function returned takes it away again. */
  push(surface: Surface): () => void {
    this.open.push(surface);
    return () => {
      const at = this.open.indexOf(surface);
      if (at !== -1) this.open.splice(at, 1);
    };
  }

  get size(): number {
    return this.open.length;
  }

  /** The element to give the focus back to once what opens now closes: the focused one, or,
   * while that lies in a surface that hands the focus back (the palette running an entry), the
   * element that surface got it from. */
  origin(focused: Element | null): Element | null {
    for (const surface of [...this.open].reverse()) {
      if (focused !== null && surface.opener !== undefined && surface.element.contains(focused)) {
        focused = surface.opener;
      }
    }
    return focused;
  }

  /** One Escape, one action: the first surface in `escapeOrder` that takes it, and then no
   * other. An Escape that another part of the page has handled already (the terminal's,
   * whose widget prevents its default) is for none of them. */
  keydown(e: KeyboardEvent): void {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    for (const surface of escapeOrder(this.open, e.target)) {
      if (surface.escape(e)) {
        e.preventDefault();
        return;
      }
    }
  }
}

/** Tab or Shift+Tab. WebKitGTK names Shift+Tab (GTK's ISO_Left_Tab) "Unidentified": only
 * its physical key tells. */
export function isTabKey(e: { key: string; code: string }): boolean {
  return e.key === 'Tab' || e.code === 'Tab';
}

const surfaces = new SurfaceStack();
const onKeydown = (e: KeyboardEvent) => surfaces.keydown(e);

/** Where the focus should go back to once a surface opened now closes. */
export function focusOrigin(): Element | null {
  return surfaces.origin(document.activeElement);
}

/** Gives the focus back to `to` after a surface has closed: only while the focus is nowhere
 * the user put it (on the page's body, or in the closing surface, which is inert while it
 * fades out) and `to` is still in the page. */
export function giveFocusBack(to: Element | null): void {
  if (!(to instanceof HTMLElement) || !to.isConnected) return;
  const focused = document.activeElement;
  const lost =
    focused === null || focused === document.body || !focused.isConnected || focused.closest('[inert]') !== null;
  if (lost) to.focus();
}

/** Opens a surface of the page: from now on it hears the Escapes meant for it. Returns its
 * closing, as a component's mount returns its clean-up. */
export function openSurface(surface: Surface): () => void {
  if (surfaces.size === 0) window.addEventListener('keydown', onKeydown);
  const close = surfaces.push(surface);
  return () => {
    close();
    if (surfaces.size === 0) window.removeEventListener('keydown', onKeydown);
  };
}
