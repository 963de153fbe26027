import { invokeCommand } from './shell';

/**
 * Where start-up kept a settings file it could not read (get_config's
 * `unreadableConfigKeptAt`), or null when there was none.
 */
export async function unreadableSettingsKeptAt(): Promise<string | null> {
  const config = await invokeCommand<Record<string, unknown> | null>('get_config');
  const kept = config?.unreadableConfigKeptAt;
  return typeof kept === 'string' && kept !== '' ? kept : null;
}
