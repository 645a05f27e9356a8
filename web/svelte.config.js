import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { loadEnv } from 'vite';

// The policy's local development origin: the web service of a local set-up when the build points at
// one over plain HTTP, so that the desktop window may reach it; the conventional one otherwise.
function devOrigin() {
	const { PUBLIC_APP_URL } = loadEnv('production', process.cwd(), 'PUBLIC_');
	try {
		const url = new URL((PUBLIC_APP_URL ?? '').trim());
		if (url.protocol === 'http:') return url.origin;
	} catch {
		// an invalid setting is reported by the settings check when the pages load
	}
	return 'http://localhost:3000';
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// VORLUNE_WEB_OUT lets a developer build a second copy for a private stand-in.
		adapter: adapter({
			pages: process.env.VORLUNE_WEB_OUT ?? 'build',
			assets: process.env.VORLUNE_WEB_OUT ?? 'build',
			fallback: '200.html',
			strict: true
		}),
		csp: {
			mode: 'hash',
			directives: {
				'default-src': ['self'],
				'worker-src': ['self', 'blob:'],
				'connect-src': ['self', 'https:', 'wss:', devOrigin()],
				'img-src': ['self', 'data:', 'blob:'],
				'media-src': ['self', 'blob:'],
				'object-src': ['none'],
				'script-src': ['self'],
				'style-src': ['self', 'unsafe-inline'],
				'base-uri': ['self']
			}
		},
		router: { type: 'pathname' },
		paths: { relative: false }
	}
};

export default config;
