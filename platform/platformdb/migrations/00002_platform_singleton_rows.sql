-- +migrate Up
INSERT INTO ai_provider_configuration (
    singleton, enabled, adapter, endpoint, model, authentication_mode, has_api_key,
    structured_text_verified_at, structured_image_verified_at, updated_at, updated_by
) VALUES (
    true, false, 'OPENAI_COMPATIBLE', '', '', 'NONE', false,
    NULL, NULL, NULL, NULL
) ON CONFLICT DO NOTHING;

INSERT INTO software_update_state (singleton) VALUES (true) ON CONFLICT DO NOTHING;

-- +migrate Down
SELECT 1;
