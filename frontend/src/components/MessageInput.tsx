import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { mayTakeFocus } from '../lib/focus';

export interface MessageInputProps {
  onSend: (text: string) => void;
  // Given while a reply is in progress: the stop button shows and calls it.
  onStop?: () => void;
  disabled?: boolean;
  // The text typed earlier and not sent, and where each change of it goes.
  draft?: string;
  onDraftChange?: (text: string) => void;
}

export function MessageInput({ onSend, onStop, disabled = false, draft = '', onDraftChange }: MessageInputProps) {
  const [text, setTextState] = useState(draft);
  const trimmed = text.trim();
  const fieldRef = useRef<HTMLTextAreaElement>(null);

  const setText = (value: string) => {
    setTextState(value);
    onDraftChange?.(value);
  };

  // Whenever the field is shown or can be used again, the user can type at
  // once, without a click, and goes on where a draft ends.
  const focusedOnce = useRef(false);
  useEffect(() => {
    const field = fieldRef.current;
    if (!field || disabled || document.activeElement === field || !mayTakeFocus(field)) return;
    field.focus();
    if (!focusedOnce.current) field.setSelectionRange(field.value.length, field.value.length);
    focusedOnce.current = true;
  }, [disabled]);

  // The field grows with its text; its style caps the height, then it scrolls.
  useLayoutEffect(() => {
    const field = fieldRef.current;
    if (!field) return;
    field.style.height = 'auto';
    const border = field.offsetHeight - field.clientHeight;
    field.style.height = `${field.scrollHeight + border}px`;
  }, [text]);

  const submit = () => {
    if (disabled || trimmed === '') return;
    onSend(trimmed);
    setText('');
    // A click on the send button would leave the focus on a button that the
    // empty box has just disabled; the next question is typed in the box.
    fieldRef.current?.focus();
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    submit();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // While an input method is composing, Enter confirms the composition.
    // WebKit hands over the Enter that ends it with keyCode 229, at times
    // with isComposing already false.
    const composing = e.nativeEvent.isComposing || e.keyCode === 229;
    if (e.key === 'Enter' && !e.shiftKey && !composing) {
      e.preventDefault();
      submit();
    }
  };

  return (
    <form className="message-input" onSubmit={onSubmit}>
      <textarea
        ref={fieldRef}
        className="message-input-field"
        rows={1}
        value={text}
        placeholder={disabled ? '未连接…' : '输入消息，Enter 发送，Shift+Enter 换行'}
        aria-label="消息输入框"
        disabled={disabled}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {/* Beside the send button, which stays: a question may be sent while a reply streams. */}
      {onStop !== undefined && (
        <button
          type="button"
          className="message-stop-btn"
          aria-label="停止"
          disabled={disabled}
          onClick={() => {
            onStop();
            // The button goes once the run has ended; the next question is typed in the box.
            fieldRef.current?.focus();
          }}
        >
          停止
        </button>
      )}
      <button
        type="submit"
        className="message-send-btn"
        aria-label="发送消息"
        disabled={disabled || trimmed === ''}
      >
        发送
      </button>
    </form>
  );
}
