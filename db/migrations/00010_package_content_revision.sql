-- +migrate Up
ALTER TABLE rfq.packages ADD COLUMN content_revision integer NOT NULL DEFAULT 0;
UPDATE rfq.packages SET content_revision = revision;

-- +migrate Down
ALTER TABLE rfq.packages DROP COLUMN content_revision;
