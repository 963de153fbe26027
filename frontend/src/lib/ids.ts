// One counter for the whole page load: request ids, message ids and
// idempotency keys all draw from it.
let counter = 0;

export function makeId(): string {
  counter += 1;
  return `mg-${Date.now()}-${counter}`;
}
