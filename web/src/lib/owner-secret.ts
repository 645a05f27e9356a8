// A stream's owner secret lives only in this tab's session storage.

const PREFIX = 'brintor:owner:';

export function storeOwnerSecret(slug: string, secret: string): void {
	try {
		sessionStorage.setItem(PREFIX + slug, secret);
	} catch {
		// storage refused: the studio will report that control is lost
	}
}

export function loadOwnerSecret(slug: string): string | undefined {
	try {
		return sessionStorage.getItem(PREFIX + slug) ?? undefined;
	} catch {
		return undefined;
	}
}
