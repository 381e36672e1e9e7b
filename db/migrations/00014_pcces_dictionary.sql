-- +migrate Up
CREATE TABLE rfq.pcces_dictionary (
    code text PRIMARY KEY,
    name text NOT NULL,
    unit text NOT NULL
);

-- +migrate Down
DROP TABLE rfq.pcces_dictionary;
