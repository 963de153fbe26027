import { useEffect, useSyncExternalStore } from 'react';
import { currentLinkNotice, dismissLinkNotice, subscribeLinkNotice } from '../lib/links';

// Long enough to be read after the click, short enough not to linger.
export const LINK_NOTICE_MS = 6000;

/** Says that a link the user clicked was not opened, for a few seconds. */
export function LinkNotice() {
  const notice = useSyncExternalStore(subscribeLinkNotice, currentLinkNotice);
  useEffect(() => {
    if (!notice) return;
    const timer = setTimeout(() => dismissLinkNotice(notice.id), LINK_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  if (!notice) return null;
  return (
    <div className="link-notice" role="alert">
      {notice.text}
    </div>
  );
}
