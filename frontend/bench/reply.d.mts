export function makeReply(target: number): string;
