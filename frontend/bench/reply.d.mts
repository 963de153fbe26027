export function makeReply(target: number): string;
export function makeParagraphReply(target: number): string;
export function makeCodeReply(lines: number): string;
