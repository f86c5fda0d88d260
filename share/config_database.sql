-- Tables of the configuration database /var/lib/vorn/config.db. The factory
-- copy /opt/vorn/share/default_config.db is built from this script and
-- default_config.sql.
--
-- The daemons update rows with every value written as quoted text and read
-- numbers back as 64-bit integers or doubles, so every numeric column carries
-- INTEGER or REAL affinity. Updates and deletions find a table's key from its
-- primary key, and the id of an inserted timer or route is its rowid.

BEGIN TRANSACTION;

-- One row per record channel; ids run 0, 1, 2 ... like the video sources and
-- streams. A channel without video has video_source_id -1.
CREATE TABLE record_channel_list (
    record_channel_id INTEGER PRIMARY KEY,
    record_channel_enable INTEGER NOT NULL DEFAULT 0,
    record_enable INTEGER NOT NULL DEFAULT 0,
    record_importance INTEGER NOT NULL DEFAULT 0,
    max_duration INTEGER NOT NULL DEFAULT 300,
    video_source_id INTEGER NOT NULL,
    audio_source_id INTEGER NOT NULL,
    record_channel_timers_enable INTEGER NOT NULL DEFAULT 0,
    record_channel_time_start INTEGER NOT NULL DEFAULT 0,
    -- trigger states: 0 off, 1 on and idle, 2 asking for recording
    record_timer_state INTEGER NOT NULL DEFAULT 0,
    record_audio_activity_detector_state INTEGER NOT NULL DEFAULT 0,
    record_video_activity_detector_state INTEGER NOT NULL DEFAULT 0
);

-- One row per analogue video input.
CREATE TABLE video_source_list (
    video_source_id INTEGER PRIMARY KEY,
    video_name TEXT,
    video_format_id INTEGER,
    video_codec TEXT,
    video_framerate INTEGER,
    video_bitrate INTEGER,
    video_grayscale INTEGER,
    video_deinterlace INTEGER,
    video_enable INTEGER,
    video_text_overlay TEXT,
    video_description TEXT,
    video_brightness INTEGER,
    video_contrast INTEGER,
    video_activity_detector_threshold REAL,
    video_activity_detector_x INTEGER,
    video_activity_detector_y INTEGER,
    video_activity_detector_width INTEGER,
    video_activity_detector_height INTEGER,
    video_activity_detector_time INTEGER,
    video_activity_detector_enable INTEGER
);

-- One row per audio input.
CREATE TABLE audio_source_list (
    audio_source_id INTEGER PRIMARY KEY,
    audio_name TEXT,
    audio_format_id INTEGER,
    audio_enable INTEGER,
    audio_voltage INTEGER,
    audio_description TEXT,
    audio_gain REAL,
    audio_activity_detector_threshold REAL,
    audio_activity_detector_time INTEGER,
    audio_activity_detector_enable INTEGER
);

-- Recording timers. stop_timestamp and the weekdays stay NULL when not given
-- (one-shot timers, repeating timers without an end).
CREATE TABLE timer_list (
    timer_id INTEGER PRIMARY KEY,
    record_channel_id INTEGER NOT NULL,
    start_timestamp INTEGER NOT NULL,
    timer_duration INTEGER NOT NULL,
    timer_repeat INTEGER NOT NULL,
    stop_timestamp INTEGER,
    monday INTEGER,
    tuesday INTEGER,
    wednesday INTEGER,
    thursday INTEGER,
    friday INTEGER,
    saturday INTEGER,
    sunday INTEGER
);
CREATE INDEX timer_list_channel ON timer_list (record_channel_id);

-- One row per network interface, keyed by its name.
CREATE TABLE network_interface_list (
    network_name TEXT PRIMARY KEY NOT NULL,
    network_dhcp INTEGER,
    network_ip TEXT,
    network_mask TEXT,
    network_gateway TEXT,
    network_mac TEXT
);

-- Static routes.
CREATE TABLE network_route_list (
    network_route_id INTEGER PRIMARY KEY,
    network_name TEXT,
    network_ip TEXT,
    network_mask TEXT,
    network_gateway TEXT,
    network_metric INTEGER
);

-- The one row 0 of the time settings.
CREATE TABLE time_config (
    time_config_id INTEGER PRIMARY KEY,
    timezone TEXT,
    ntp_server TEXT,
    ntp_enable INTEGER
);

-- The one row 0 of the device settings.
CREATE TABLE device_configure (
    device_configure_id INTEGER PRIMARY KEY,
    device_description TEXT,
    device_export_pattern TEXT,
    device_indication INTEGER
);

-- One row per storage slot (0 SD1, 1 SD2, 2 HDD). The media daemon writes the
-- slot's state, medium identity, description and space; the operator's
-- settings are the three storage_slot_ flags.
CREATE TABLE storage_list (
    storage_slot_id INTEGER PRIMARY KEY,
    storage_slot_state INTEGER,
    storage_slot_priority INTEGER,
    storage_slot_first INTEGER,
    storage_slot_type TEXT,
    storage_state INTEGER,
    storage_cid TEXT,
    storage_description TEXT,
    storage_total_space INTEGER,
    storage_free_space INTEGER,
    storage_blocked_space INTEGER,
    storage_wear INTEGER
);

-- One live stream row per record channel. stream_enable: 0 off, 1 on, 2 a
-- start failed; stream_url is written by the media daemon.
CREATE TABLE stream_list (
    record_channel_id INTEGER PRIMARY KEY,
    stream_enable INTEGER,
    stream_port INTEGER,
    stream_type TEXT,
    stream_bitrate INTEGER,
    stream_framerate INTEGER,
    stream_url TEXT
);

-- The one row 0 of the archive playback: the chunk asked for and the URL the
-- playback daemon serves it on.
CREATE TABLE archive_stream (
    archive_stream_id INTEGER PRIMARY KEY,
    stream_type TEXT,
    archive_stream_port INTEGER,
    archive_stream_url TEXT,
    storage_slot_id INTEGER,
    chunk_id INTEGER,
    chunk_offset INTEGER
);

COMMIT;
