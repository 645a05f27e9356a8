// The letter in a window row's badge: the first character of the owner program's name.
export function badgeLetter(processName: string): string {
	const trimmed = processName.trim();
	if (trimmed === '') return '?';
	const first = String.fromCodePoint(trimmed.codePointAt(0) as number);
	return first.toUpperCase();
}
