// The provider form of the setup wizard, over the chat, to change the
// provider (a new key) after setup. The chat under it stays as it is.
import { useEffect, useState } from 'react';
import { invokeCommand } from '../lib/shell';
import { SetupWizard, type StoredProvider } from './SetupWizard';

export interface ProviderSettingsProps {
  onClose: () => void;
}

export function ProviderSettings({ onClose }: ProviderSettingsProps) {
  // undefined while the settings are read.
  const [current, setCurrent] = useState<StoredProvider | null | undefined>(undefined);

  useEffect(() => {
    let gone = false;
    invokeCommand<{ provider?: StoredProvider | null }>('get_config').then(
      (config) => {
        if (!gone) setCurrent(config?.provider ?? null);
      },
      // Unreadable: the form still offers the defaults.
      () => {
        if (!gone) setCurrent(null);
      },
    );
    return () => {
      gone = true;
    };
  }, []);

  if (current === undefined) return null;
  return <SetupWizard onComplete={onClose} change={{ current, onCancel: onClose }} />;
}
