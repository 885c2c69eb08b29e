/** The product's download page, where the agent names no release page of its own. */
export const DOWNLOAD_PAGE = 'https://velmora.de/corvane';
