-- Creates the recording database "storage.db" at the root of a newly made
-- storage slot (run by the sqlite3 tool; the media daemon then fills
-- audio_source, video_source and video_format from its catalogs). Existing
-- tables are kept, so the script never destroys recordings.
--
-- Every numeric column has INTEGER affinity: updates write numbers as quoted
-- text and readers fetch 64-bit integers. record_id and chunk_id are rowids
-- that are never reused, since a deleted chunk's id may still be named by a
-- playback request or an export in progress. The finish flags, sizes,
-- chunk_stop_time and chunk_duration stay NULL until written. No foreign keys:
-- chunks are deleted before their record and profiles before the record, and
-- rows are repaired from the files after a power loss.

BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS record (
    record_id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_channel_id INTEGER,
    record_path TEXT,
    record_start_time INTEGER,
    record_stop_time INTEGER,
    record_duration INTEGER,
    record_size INTEGER,
    record_finish INTEGER
);
CREATE INDEX IF NOT EXISTS record_channel ON record (record_channel_id, record_start_time);

CREATE TABLE IF NOT EXISTS chunk (
    chunk_id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_id INTEGER,
    chunk_start_time INTEGER,
    chunk_stop_time INTEGER,
    chunk_duration INTEGER,
    chunk_importance INTEGER,
    chunk_protected INTEGER,
    chunk_finish INTEGER,
    chunk_video_file_name TEXT,
    chunk_video_index_file_name TEXT,
    chunk_audio_file_name TEXT,
    chunk_video_size INTEGER,
    chunk_video_index_size INTEGER,
    chunk_audio_size INTEGER
);
-- A record's chunks in time order, and the oldest start of the slot.
CREATE INDEX IF NOT EXISTS chunk_record ON chunk (record_id, chunk_start_time);
CREATE INDEX IF NOT EXISTS chunk_start ON chunk (chunk_start_time);
-- The bytes of protected chunks, summed after every chunk close: only those
-- rows are in this index, and it holds everything the sum reads. The WHERE
-- text is the one the daemons' query builder writes, so SQLite sees that the
-- query implies it.
CREATE INDEX IF NOT EXISTS chunk_blocked
    ON chunk (chunk_audio_size, chunk_video_size, chunk_video_index_size, chunk_protected, chunk_finish)
    WHERE chunk_protected=='1' AND chunk_finish=='1';
-- There is deliberately no index that would serve a range of chunk_stop_time
-- (a plain one, or one covering the sum of reclaimable bytes): SQLite would
-- then answer space freeing's "oldest deletable chunk" (stopped before the
-- switch time, ORDER BY chunk_id LIMIT 1, run once per deleted chunk) by
-- sorting every chunk that stopped before the switch time, instead of reading
-- the table in rowid order up to the first match.

-- The encoding of a record, one row per record with video or audio; the id is
-- the record's id. The manipulation columns are read with the profile and
-- stay NULL.
CREATE TABLE IF NOT EXISTS video_profile (
    video_profile_id INTEGER PRIMARY KEY,
    video_format_id INTEGER,
    video_source_id INTEGER,
    video_framerate INTEGER,
    video_bitrate INTEGER,
    video_grayscale INTEGER,
    video_deinterlace INTEGER,
    video_codec TEXT,
    video_manipulation INTEGER
);

CREATE TABLE IF NOT EXISTS audio_profile (
    audio_profile_id INTEGER PRIMARY KEY,
    audio_source_id INTEGER,
    audio_samplerate INTEGER,
    audio_channel_count INTEGER,
    audio_codec TEXT,
    audio_manipulation INTEGER
);

-- The catalogs the recordings were made with.
CREATE TABLE IF NOT EXISTS video_format (
    video_format_id INTEGER PRIMARY KEY,
    video_format_name TEXT,
    video_width INTEGER,
    video_height INTEGER,
    video_max_framerate INTEGER
);

CREATE TABLE IF NOT EXISTS audio_source (
    audio_source_id INTEGER PRIMARY KEY,
    audio_name TEXT
);

CREATE TABLE IF NOT EXISTS video_source (
    video_source_id INTEGER PRIMARY KEY,
    video_name TEXT
);

COMMIT;
