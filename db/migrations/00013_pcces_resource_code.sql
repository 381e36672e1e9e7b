-- +migrate Up
ALTER TABLE rfq.package_nodes ADD COLUMN pcces_resource_code text NOT NULL DEFAULT '';

-- +migrate Down
ALTER TABLE rfq.package_nodes DROP COLUMN pcces_resource_code;
