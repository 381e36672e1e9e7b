-- +migrate Up
CREATE TABLE b2b_gateway_auto_enable (
    singleton boolean NOT NULL DEFAULT true,
    stop_reason text NOT NULL,
    stopped_at timestamptz NOT NULL,
    CONSTRAINT b2b_gateway_auto_enable_pkey PRIMARY KEY (singleton),
    CONSTRAINT b2b_gateway_auto_enable_singleton_check CHECK (singleton)
);

-- +migrate Down
DROP TABLE b2b_gateway_auto_enable;
