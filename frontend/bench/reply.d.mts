export function makeReply(target: number): string;
export function makeParagraphReply(target: number): string;
export function makeCodeReply(lines: number): string;
export function makeTableReply(rows: number): string;
export function makeListReply(items: number): string;
export function makeStepsReply(items: number): string;
export function makeLowerCaseReply(target: number): string;
export function makeWideTableReply(rows: number): string;
