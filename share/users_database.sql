-- Creates the users database /var/lib/vorn/users.db (run by the sqlite3 tool
-- on a new file, which then replaces users.db). The built-in administrator is
-- added by the control daemon afterwards. The table is dropped first, so a
-- file left over from an interrupted rebuild comes out empty as well.

BEGIN TRANSACTION;

DROP TABLE IF EXISTS users;

-- user_password: lower-case hexadecimal MD5 digest of the password.
-- session: NULL until the first login, '' after a logout.
-- The three rules matter for accounts of type 'user' only.
CREATE TABLE users (
    user_login TEXT PRIMARY KEY NOT NULL,
    user_password TEXT NOT NULL,
    user_name TEXT NOT NULL,
    user_type TEXT NOT NULL,
    user_export_rule INTEGER NOT NULL DEFAULT 0,
    user_delete_rule INTEGER NOT NULL DEFAULT 0,
    user_record_rule INTEGER NOT NULL DEFAULT 0,
    session TEXT
);
CREATE INDEX users_session ON users (session);

COMMIT;
