-- +migrate Up
ALTER TABLE rfq.replies ADD COLUMN record_sequence bigint GENERATED ALWAYS AS IDENTITY;

-- +migrate Down
ALTER TABLE rfq.replies DROP COLUMN record_sequence;
