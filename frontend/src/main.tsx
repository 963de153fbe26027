import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { App } from './App';
import { loadMarkdown } from './components/LazyMarkdownContent';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);

// After the first frame is painted, so that it never waits for the renderer,
// and long before the first reply can need it.
requestAnimationFrame(() => setTimeout(() => loadMarkdown().catch(() => {}), 0));
