// The small controls every Settings tab is made of: a labelled row, a switch and a
// segmented choice. Each carries a data-qa name so tests find it by what it sets.
import type { ReactNode } from "react";

export function Row({ label, hint, children, qa }: { label: string; hint?: ReactNode; children?: ReactNode; qa?: string }) {
  return (
    <div className="set-row" data-qa={qa}>
      <div className="set-label">
        <span>{label}</span>
        {hint ? <small>{hint}</small> : null}
      </div>
      <div className="set-control">{children}</div>
    </div>
  );
}

export function Switch({ on, onChange, qa, disabled, label }: { on: boolean; onChange: (on: boolean) => void; qa: string; disabled?: boolean; label?: string }) {
  return (
    <button
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={"switch" + (on ? " on" : "")}
      data-qa={qa}
      data-on={on ? "1" : "0"}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="knob" />
    </button>
  );
}

export function Choice<T extends string>({ value, options, onChange, qa }: { value: T; options: readonly (readonly [T, string])[]; onChange: (v: T) => void; qa: string }) {
  return (
    <div className="segmented" data-qa={qa}>
      {options.map(([v, label]) => (
        <button key={v} className={"seg" + (value === v ? " active" : "")} data-qa={`${qa}-${v}`} aria-pressed={value === v} onClick={() => onChange(v)}>
          {label}
        </button>
      ))}
    </div>
  );
}
