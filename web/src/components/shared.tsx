// Small pieces that several views share: device glyph, brand, page header,
// toast and switch. Every text from another computer goes in as a React
// child, which renders it as text.
import type { ReactNode } from "react";
import { CircleCheck, Laptop, Monitor, SquareTerminal, TriangleAlert, X } from "lucide-react";
import logoSvg from "../../../icons/corvane.svg?raw";

const LOGO_URL = `data:image/svg+xml,${encodeURIComponent(logoSvg)}`;

export type GlyphSize = "sm" | "md" | "lg";

export function DeviceGlyph({
  platform,
  online = true,
  paused = false,
  size = "md",
  decorative = false,
}: {
  platform: string;
  online?: boolean;
  paused?: boolean;
  size?: GlyphSize;
  /** Its status dot is not read out (the control it sits in says its state). */
  decorative?: boolean;
}) {
  const Icon = platform === "macos" ? Laptop : platform === "linux" ? SquareTerminal : Monitor;
  const classes = ["device-glyph", `device-glyph--${size}`, online ? "is-online" : "is-offline"];
  if (paused) classes.push("is-paused");
  return (
    <span className={classes.join(" ")}>
      <Icon strokeWidth={1.8} aria-hidden="true" />
      {decorative ? (
        <span className="device-glyph__status" aria-hidden="true" />
      ) : (
        <span className="device-glyph__status" role="img" aria-label={paused ? "Paused" : online ? "Online" : "Offline"} />
      )}
    </span>
  );
}

export function Brand({ compact = false, className = "" }: { compact?: boolean; className?: string }) {
  const classes = ["brand"];
  if (compact) classes.push("brand--compact");
  if (className) classes.push(className);
  return (
    <div className={classes.join(" ")}>
      <span className="brand__mark-wrap">
        <img className="brand__mark" src={LOGO_URL} alt="" draggable={false} />
      </span>
      {!compact && (
        <span className="brand__type">
          <strong>Cor</strong>
          <span>vane</span>
        </span>
      )}
    </div>
  );
}

export function PageHeader({
  title,
  titleAction,
  description,
  actions,
}: {
  title: ReactNode;
  titleAction?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
}) {
  return (
    <header className="page-header">
      <div className="page-header__copy">
        <h1 className="page-header__title">
          {title}
          {titleAction}
        </h1>
        {description !== undefined && description !== null && <p>{description}</p>}
      </div>
      {actions}
    </header>
  );
}

export interface ToastState {
  message: string;
  type: "success" | "error";
}

export function Toast({ toast, onClose }: { toast: ToastState | null; onClose: () => void }) {
  if (!toast) return null;
  const Icon = toast.type === "success" ? CircleCheck : TriangleAlert;
  return (
    <div className={`toast toast--${toast.type}`} role="status">
      <Icon size={17} aria-hidden="true" />
      <span>{toast.message}</span>
      <button type="button" aria-label="Dismiss" onClick={onClose}>
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function Switch({
  checked,
  disabled = false,
  label,
  onChange,
}: {
  checked: boolean;
  disabled?: boolean;
  label: string;
  onChange: (value: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={checked ? "switch is-on" : "switch"}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
    >
      <span className="switch__thumb" />
    </button>
  );
}
