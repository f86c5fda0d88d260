-- Factory rows of the configuration database, run after config_database.sql
-- to build /opt/vorn/share/default_config.db. They are the rows that
-- DefaultConfig (common/database/default_config.cpp) inserts; a test keeps the
-- two in step.

BEGIN TRANSACTION;

INSERT INTO record_channel_list (record_channel_id, max_duration, video_source_id, audio_source_id,
    record_channel_enable, record_enable, record_importance, record_timer_state,
    record_audio_activity_detector_state, record_video_activity_detector_state,
    record_channel_timers_enable, record_channel_time_start)
VALUES (0, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
       (1, 300, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);

INSERT INTO video_source_list (video_source_id, video_name, video_activity_detector_x,
    video_activity_detector_y, video_activity_detector_width, video_activity_detector_height,
    video_activity_detector_enable, video_activity_detector_time, video_activity_detector_threshold,
    video_brightness, video_contrast, video_description, video_deinterlace, video_format_id,
    video_framerate, video_enable, video_grayscale, video_codec, video_bitrate, video_text_overlay)
VALUES (0, 'videotestsrc', 0, 0, 100, 100, 0, 60, 0.0, 50, 50, '', 0, 0, 25, 1, 0, 'h264', 3000000, ''),
       (1, 'videotestsrc', 0, 0, 100, 100, 0, 60, 0.0, 50, 50, '', 0, 0, 25, 1, 0, 'h264', 3000000, '');

INSERT INTO audio_source_list (audio_source_id, audio_name, audio_description, audio_gain,
    audio_activity_detector_threshold, audio_activity_detector_time, audio_activity_detector_enable,
    audio_enable, audio_voltage, audio_format_id)
VALUES (0, 'audiotestsrc', '', 0, 0.0, 60, 0, 1, 0, 11),
       (1, 'audiotestsrc', '', 0, 0.0, 60, 0, 1, 0, 11);

INSERT INTO network_interface_list (network_name, network_dhcp, network_ip, network_mask,
    network_gateway, network_mac)
VALUES ('eth0', 0, '192.168.2.59', '255.255.248.0', '192.168.2.4', '00:00:00:00:00:00');

INSERT INTO time_config (time_config_id, ntp_server, ntp_enable, timezone)
VALUES (0, '192.168.2.7', 0, 'Europe/Moscow');

INSERT INTO device_configure (device_configure_id, device_description, device_export_pattern,
    device_indication)
VALUES (0, '', '{date}_{time}_{channel}', 1);

INSERT INTO storage_list (storage_slot_id, storage_slot_state, storage_slot_priority,
    storage_slot_first, storage_description, storage_slot_type, storage_total_space,
    storage_free_space, storage_blocked_space, storage_wear)
VALUES (0, 1, 1, 1, 'SD_0', 'SD', 0, 0, 0, 0),
       (1, 1, 1, 0, 'SD_1', 'SD', 0, 0, 0, 0),
       (2, 1, 1, 0, 'SATA_2', 'SATA', 0, 0, 0, 0);

INSERT INTO stream_list (record_channel_id, stream_enable, stream_port, stream_framerate,
    stream_bitrate, stream_type)
VALUES (0, 0, 9000, 25, 1000000, 'RTSP'),
       (1, 0, 9000, 25, 1000000, 'RTSP');

INSERT INTO archive_stream (archive_stream_id, stream_type, archive_stream_port)
VALUES (0, 'RTSP', 9000);

COMMIT;
