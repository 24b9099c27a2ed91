// One text field with its action button, as the add and claim forms use it.

import { useFittingPlaceholder } from "./fittingPlaceholder";
import forms from "./forms.module.css";

export interface FieldRowProps {
  label: string;
  // One wording, or several, longest first: the field shows the longest that fits.
  placeholder: string | readonly string[];
  value: string;
  onChange: (text: string) => void;
  action: string;
  disabled: boolean;
  onAction: () => void;
  // Enter in the field runs the action (when it is enabled) instead of submitting a form.
  enterRuns?: boolean;
}

export function FieldRow(props: FieldRowProps) {
  const [field, placeholder] = useFittingPlaceholder(props.placeholder);
  return (
    <div className={forms.row}>
      <input
        ref={field}
        className={forms.field}
        placeholder={placeholder}
        aria-label={props.label}
        autoComplete="off"
        spellCheck={false}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        onKeyDown={(e) => {
          if (!props.enterRuns || e.key !== "Enter") return;
          e.preventDefault();
          if (!props.disabled) props.onAction();
        }}
      />
      <button type="button" className={forms.button} disabled={props.disabled} onClick={props.onAction}>
        {props.action}
      </button>
    </div>
  );
}
