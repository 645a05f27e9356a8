// The validated public settings; pages import this, never the settings module itself.

import { env as settings } from '$env/dynamic/public';
import { checkPublicEnv } from './env-check';

export const env = checkPublicEnv(settings);
