// One row of the translation table: the Chinese source text (exactly as the screens write it),
// then English and Russian. Its own module, so that the table and the files of rows it gathers
// both import it and not each other.
export type Row = readonly [source: string, english: string, russian: string];
