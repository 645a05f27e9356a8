// Validates the three public settings when the pages load; a bad build fails loudly, not subtly.

import { z } from 'zod';

// The validator's compiled fast path probes for eval, which the pages' policy forbids.
z.config({ jitless: true });

const stripControls = (value: string) => value.replace(/[\t\r\n]/g, '');

function parsesAsUrl(value: string): boolean {
	try {
		new URL(value);
		return true;
	} catch {
		return false;
	}
}

const urlText = () =>
	z
		.string()
		.trim()
		.refine(parsesAsUrl, { message: 'Invalid URL' });

const schema = z.object({
	PUBLIC_APP_URL: urlText().transform(stripControls),
	PUBLIC_LIVEKIT_URL: urlText()
		.refine((value) => value.startsWith('wss://'), { message: 'Invalid string: must start with "wss://"' })
		.transform(stripControls),
	PUBLIC_DOWNLOAD_URL: urlText().transform(stripControls).optional()
});

export type PublicEnv = z.infer<typeof schema>;

export function checkPublicEnv(settings: unknown): PublicEnv {
	const result = schema.safeParse(settings);
	if (result.success) return result.data;
	const lines = result.error.issues.map(
		(issue) => `  - ${issue.path.length ? issue.path.join('.') : '(root)'}: ${issue.message}`
	);
	throw new Error(`Invalid public environment:\n${lines.join('\n')}`);
}
