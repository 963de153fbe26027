import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MessageInput } from '../src/components/MessageInput';

afterEach(cleanup);

describe('MessageInput', () => {
  // WebKit ends a composition with an Enter whose keyCode is 229, in some
  // versions with isComposing false: that Enter belongs to the input method.
  it.each([
    { what: 'a plain Enter', isComposing: false, keyCode: 13, sends: true },
    { what: 'an Enter while composing', isComposing: true, keyCode: 13, sends: false },
    { what: 'the Enter that ends a composition, keyCode 229', isComposing: false, keyCode: 229, sends: false },
    { what: 'an Enter composing with keyCode 229', isComposing: true, keyCode: 229, sends: false },
  ])('$what sends: $sends', ({ isComposing, keyCode, sends }) => {
    const onSend = vi.fn();
    render(<MessageInput onSend={onSend} />);
    const field = screen.getByLabelText('消息输入框') as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: '你好' } });
    const notCancelled = fireEvent.keyDown(field, { key: 'Enter', code: 'Enter', keyCode, which: keyCode, isComposing });
    expect(onSend.mock.calls).toEqual(sends ? [['你好']] : []);
    expect(field.value).toBe(sends ? '' : '你好');
    // The input method's Enter is left to it, not cancelled.
    expect(notCancelled).toBe(!sends);
  });

  it('leaves the focus in the box after a send by the button', () => {
    render(<MessageInput onSend={vi.fn()} />);
    const field = screen.getByLabelText('消息输入框') as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: '你好' } });
    const button = screen.getByRole('button', { name: '发送消息' });
    button.focus();
    fireEvent.click(button);
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
  });
});
