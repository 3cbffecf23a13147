// The dialogs only collect an answer; the main window frame decides when each
// is open and carries the answer out.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ArrowRight, Check, Clock, Dices, ShieldCheck, Sparkles, X } from "lucide-react";
import { Brand, DeviceGlyph } from "../components/shared";
import { platformLabel } from "../logic/text";
import type { JoinRequest } from "../types";

export const NAME_LIMIT = 48;

export const GROUP_NAMES = [
  "Quiet Orbit",
  "Velvet Relay",
  "Pixel Passage",
  "Northern Loop",
  "Soft Current",
  "Blue Shortcut",
] as const;

/** A name drawn uniformly from the six, never the current text itself. */
export function anotherGroupName(current: string, random: () => number = Math.random): string {
  const choices = GROUP_NAMES.filter((n) => n !== current);
  return choices[Math.min(choices.length - 1, Math.floor(random() * choices.length))];
}

export function joinAction(request: JoinRequest): string {
  const name = request.requestedGroupName;
  return name ? `join ${name}` : "form a new group";
}

/**
 * `notice`: a line under the trust row (a refusal, or why the request is
 * over); `onClose`: the request can no longer be answered, and a Close
 * button takes the place of Deny and Approve.
 */
export function ApprovalDialog({
  request,
  floating = false,
  notice = null,
  onApprove,
  onDeny,
  onClose,
  onDismiss,
}: {
  request: JoinRequest | null;
  floating?: boolean;
  notice?: string | null;
  onApprove: () => void;
  onDeny: () => void;
  onClose?: () => void;
  /** Escape: put away unanswered, as a desktop's dialogs are. */
  onDismiss?: () => void;
}) {
  const titleId = useId();
  useEscape(request !== null && onDismiss !== undefined, () => onDismiss?.());
  const held = useHeldFocus<HTMLElement>(request !== null);
  if (!request) return null;
  const card = (
    <section
      ref={held}
      tabIndex={-1}
      className={floating ? "approval-card approval-card--floating" : "approval-card"}
      role="dialog"
      aria-modal={floating ? undefined : true}
      aria-labelledby={titleId}
    >
      {floating && <Brand compact />}
      <div className="approval-card__top">
        <DeviceGlyph platform={request.fromDevice.platform} size="lg" />
        <div>
          <div className="approval-card__eyebrow">Connection request</div>
          <h2 id={titleId}>{request.fromDevice.name}</h2>
          <p>
            {platformLabel(request.fromDevice.platform)} wants to {joinAction(request)}.
          </p>
        </div>
      </div>
      <div className="approval-card__trust">
        <ShieldCheck size={14} aria-hidden="true" />
        <span>Encrypted local connection</span>
        <Clock size={13} aria-hidden="true" />
        <span>Expires shortly</span>
      </div>
      {notice && (
        <p className="approval-card__notice" role="alert">
          {notice}
        </p>
      )}
      {onClose ? (
        <div className="approval-card__actions approval-card__actions--over">
          <button type="button" className="button button--secondary" onClick={onClose}>
            <X size={15} aria-hidden="true" /> Close
          </button>
        </div>
      ) : (
        <div className="approval-card__actions">
          <button type="button" className="button button--secondary" onClick={onDeny}>
            <X size={15} aria-hidden="true" /> Deny
          </button>
          <button type="button" className="button button--primary" onClick={onApprove}>
            <Check size={15} aria-hidden="true" /> Approve
          </button>
        </div>
      )}
    </section>
  );
  return floating ? card : <div className="modal-backdrop">{card}</div>;
}

export function GroupNameDialog({
  open,
  initialName,
  onSave,
}: {
  open: boolean;
  initialName: string;
  onSave: (name: string) => void;
}) {
  const [text, setText] = useState(initialName);
  const titleId = useId();
  useEffect(() => setText(initialName), [initialName]);
  const held = useHeldFocus<HTMLElement>(open);
  if (!open) return null;
  const trimmed = text.trim();
  const save = () => {
    if (trimmed) onSave(trimmed);
  };
  return (
    <div className="modal-backdrop">
      <section ref={held} tabIndex={-1} className="name-group-card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="name-group-card__art" aria-hidden="true">
          <span />
          <i />
          <span />
          <Sparkles size={15} />
        </div>
        <div className="eyebrow">Your edgegate is ready</div>
        <h2 id={titleId}>Name this group</h2>
        <p>This name appears on nearby computers looking to join.</p>
        <label className="field-caption" htmlFor={`${titleId}-input`}>
          Group name
        </label>
        <div className="name-input">
          <input
            id={`${titleId}-input`}
            data-autofocus
            maxLength={NAME_LIMIT}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") save();
            }}
          />
          <button type="button" aria-label="Generate another name" onClick={() => setText(anotherGroupName(text))}>
            <Dices size={17} aria-hidden="true" />
          </button>
        </div>
        <button type="button" className="button button--primary button--wide" disabled={!trimmed} onClick={save}>
          Continue <ArrowRight size={15} aria-hidden="true" />
        </button>
      </section>
    </div>
  );
}

/** Escape on the whole window while a dialog is open. */
function useEscape(open: boolean, onClose: () => void) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);
}

/** The dialogs open now, the newest last: only the newest holds the keyboard. */
const heldBy: HTMLElement[] = [];

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focusables(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => !e.matches(":disabled") && e.getClientRects().length > 0,
  );
}

/**
 * While open the dialog holds the keyboard: it takes the focus (its
 * `data-autofocus` element, else the dialog itself), Tab and Shift+Tab go
 * round inside it, and once it closes the focus goes back to what had it.
 */
function useHeldFocus<T extends HTMLElement>(open: boolean) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!open || !dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    heldBy.push(dialog);
    (dialog.querySelector<HTMLElement>("[data-autofocus]") ?? dialog).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || heldBy[heldBy.length - 1] !== dialog) return;
      const items = focusables(dialog);
      const at = items.indexOf(document.activeElement as HTMLElement);
      // Within the dialog the browser's own order is kept; only the ends wrap.
      if (e.shiftKey ? at > 0 : at !== -1 && at < items.length - 1) return;
      e.preventDefault();
      (items.length === 0 ? dialog : e.shiftKey ? items[items.length - 1] : items[0]).focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      heldBy.splice(heldBy.indexOf(dialog), 1);
      const now = document.activeElement;
      if (opener?.isConnected && (!now || now === document.body || dialog.contains(now))) opener.focus();
    };
  }, [open]);
  return ref;
}

/** A press that starts on the backdrop itself closes; one that starts in the card does not. */
function Backdrop({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <div
      className="modal-backdrop"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {children}
    </div>
  );
}

function CardHeader({ id, title, onClose }: { id: string; title: string; onClose: () => void }) {
  return (
    <header className="rename-card__header">
      <h2 id={id}>{title}</h2>
      <button type="button" className="rename-card__close" aria-label="Close" onClick={onClose}>
        <X size={15} aria-hidden="true" />
      </button>
    </header>
  );
}

export function RenameDialog({
  open,
  title,
  label,
  initialName,
  onSave,
  onClose,
}: {
  open: boolean;
  title: string;
  label: string;
  initialName: string;
  onSave: (name: string) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState(initialName);
  const titleId = useId();
  useEffect(() => {
    if (open) setText(initialName);
  }, [open, initialName]);
  useEscape(open, onClose);
  const held = useHeldFocus<HTMLElement>(open);
  if (!open) return null;
  const trimmed = text.trim();
  return (
    <Backdrop onClose={onClose}>
      <section ref={held} tabIndex={-1} className="rename-card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <CardHeader id={titleId} title={title} onClose={onClose} />
        <label className="field-caption" htmlFor={`${titleId}-input`}>
          {label}
        </label>
        <input
          id={`${titleId}-input`}
          className="rename-card__input"
          data-autofocus
          maxLength={NAME_LIMIT}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && trimmed) onSave(trimmed);
          }}
        />
        <footer className="rename-card__footer">
          <button type="button" className="button button--secondary" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="button button--primary"
            disabled={!trimmed || trimmed === initialName}
            onClick={() => onSave(trimmed)}
          >
            <Check size={14} aria-hidden="true" /> Save
          </button>
        </footer>
      </section>
    </Backdrop>
  );
}

export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel,
  onConfirm,
  onClose,
}: {
  open: boolean;
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => Promise<void> | void;
  onClose: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const titleId = useId();
  const messageId = useId();
  useEffect(() => setBusy(false), [open]);
  useEscape(open, onClose);
  const held = useHeldFocus<HTMLElement>(open);
  if (!open) return null;
  const confirm = async () => {
    setBusy(true);
    try {
      await onConfirm();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Backdrop onClose={onClose}>
      <section
        ref={held}
        tabIndex={-1}
        className="rename-card confirm-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
      >
        <CardHeader id={titleId} title={title} onClose={onClose} />
        <p id={messageId}>{message}</p>
        <footer className="rename-card__footer">
          <button type="button" className="button button--secondary" data-autofocus onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="button button--danger" disabled={busy} onClick={() => void confirm()}>
            {confirmLabel}
          </button>
        </footer>
      </section>
    </Backdrop>
  );
}
