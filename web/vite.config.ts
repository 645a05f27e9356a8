import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [tailwindcss(), sveltekit()],
	build: {
		// The page is embedded in the program and served from loopback: livekit-client's chunk
		// (about 550 kB) costs the user nothing. The limit still flags a bundle grown far past it.
		chunkSizeWarningLimit: 2048,
		// Nobody downloads these files compressed; the figures cost build time only.
		reportCompressedSize: false,
		// Time spent in plugins (SvelteKit writes the site) is how this build works, not a fault.
		rolldownOptions: { checks: { bundlerTimings: false } }
	},
	test: {
		projects: [
			{
				extends: true,
				test: { name: 'unit', include: ['src/**/*.test.ts'], environment: 'node' }
			},
			{
				test: {
					name: 'browser',
					include: ['tests/browser/**/*.test.ts'],
					environment: 'node',
					testTimeout: 60_000,
					hookTimeout: 60_000,
					fileParallelism: false
				}
			}
		]
	}
});
