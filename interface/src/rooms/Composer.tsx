// The message input with its send button (Enter sends too).
import { useId, type FormEvent } from "react";
import type { Profile } from "../foundation/profile";
import { Avatar } from "../foundation/ui";

type ComposerProps = {
  profile: Profile;
  label: string;
  placeholder: string;
  value: string;
  disabled?: boolean;
  onChange: (text: string) => void;
  onSend: () => void;
};

export function Composer({ profile, label, placeholder, value, disabled = false, onChange, onSend }: ComposerProps) {
  const id = useId();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSend();
  };
  return (
    <form className="chat-composer" onSubmit={submit}>
      <Avatar profile={profile} />
      <label htmlFor={id} className="visually-hidden">
        {label}
      </label>
      <input
        id={id}
        value={value}
        placeholder={placeholder}
        maxLength={4000}
        autoComplete="off"
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
      <button type="submit" className="primary-button" disabled={disabled || !value.trim()}>
        Enviar
      </button>
    </form>
  );
}
