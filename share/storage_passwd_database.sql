-- Creates the storage password database /var/lib/vorn/storage_passwd.db
-- (run by the sqlite3 tool on a new file, which then replaces the old one):
-- the passwords of known SD cards, keyed by the card's identity. The table is
-- dropped first, so a file left over from an interrupted rebuild comes out
-- empty as well.

BEGIN TRANSACTION;

DROP TABLE IF EXISTS storage_password_list;

CREATE TABLE storage_password_list (
    storage_cid TEXT PRIMARY KEY NOT NULL,
    storage_password TEXT,
    storage_description TEXT,
    storage_total_space INTEGER
);

COMMIT;
