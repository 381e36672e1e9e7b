-- +migrate Up
ALTER TABLE b2b_gateway_peers ADD COLUMN enabled_at timestamptz;
UPDATE b2b_gateway_peers SET enabled_at = first_seen_at;
ALTER TABLE b2b_gateway_peers ALTER COLUMN enabled_at SET NOT NULL;

-- +migrate Down
ALTER TABLE b2b_gateway_peers DROP COLUMN enabled_at;
