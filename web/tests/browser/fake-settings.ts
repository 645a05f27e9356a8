import type { Page } from 'playwright-core';
import { appUrl, builtSettings } from './support';

/** An installer's address on loopback's discard port: the page shows it, nobody fetches it. */
export const fakeDownloadUrl = 'http://127.0.0.1:9/vorlune-setup.exe';

/** Serves the page the built settings plus a download address, as a build with that setting has them. */
export async function withDownloadSetting(page: Page): Promise<void> {
	const settings = { ...(await builtSettings()), PUBLIC_DOWNLOAD_URL: fakeDownloadUrl };
	const ordered = ['PUBLIC_APP_URL', 'PUBLIC_DOWNLOAD_URL', 'PUBLIC_LIVEKIT_URL'].map(
		(key) => `${key}:${JSON.stringify(settings[key as keyof typeof settings])}`
	);
	await page.route(`${appUrl}/_app/env.js`, (route) =>
		route.fulfill({ contentType: 'text/javascript', body: `export const env={${ordered.join(',')}}` })
	);
}
