import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from './lib/shell';
import { SetupWizard } from './components/SetupWizard';
import { ChatView } from './components/ChatView';

type ViewState = 'loading' | 'setup' | 'chat';

export function App() {
  const [view, setView] = useState<ViewState>('loading');
  // Strict mode runs effects twice in development; the question is asked once.
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invokeCommand<boolean>('is_setup_complete').then(
      (complete) => setView(complete === true ? 'chat' : 'setup'),
      () => setView('setup'),
    );
  }, []);

  const onComplete = useCallback(() => setView('chat'), []);

  if (view === 'loading') {
    return (
      <div className="app app-loading">
        <p>加载中…</p>
      </div>
    );
  }
  if (view === 'setup') return <SetupWizard onComplete={onComplete} />;
  return <ChatView />;
}
