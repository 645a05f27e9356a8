export const ssr = false;
export const prerender = false;

export function load({ params }: { params: { slug: string } }) {
	return { slug: params.slug };
}
