-- +migrate Up
ALTER TABLE company_binding
    ADD COLUMN tax_id text CONSTRAINT company_binding_tax_id_check CHECK (tax_id ~ '^[0-9]{8}$');

-- +migrate Down
ALTER TABLE company_binding DROP COLUMN tax_id;
