import '@testing-library/jest-dom/vitest';

// jsdom lays nothing out and has no scrollIntoView; the page calls it.
Element.prototype.scrollIntoView ??= () => {};
