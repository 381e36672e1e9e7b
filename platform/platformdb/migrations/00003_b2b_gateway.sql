-- +migrate Up
CREATE TABLE b2b_gateway_state (
    singleton boolean NOT NULL DEFAULT true,
    installation_id text NOT NULL,
    tax_id text NOT NULL,
    encryption_private_key bytea NOT NULL,
    signing_seed bytea NOT NULL,
    enrollment_nonce text NOT NULL,
    credential text,
    stage text NOT NULL,
    created_at timestamptz NOT NULL,
    enabled_at timestamptz,
    CONSTRAINT b2b_gateway_state_pkey PRIMARY KEY (singleton),
    CONSTRAINT b2b_gateway_state_singleton_check CHECK (singleton),
    CONSTRAINT b2b_gateway_state_tax_id_check CHECK (tax_id ~ '^[0-9]{8}$'),
    CONSTRAINT b2b_gateway_state_encryption_private_key_check CHECK (octet_length(encryption_private_key) = 32),
    CONSTRAINT b2b_gateway_state_signing_seed_check CHECK (octet_length(signing_seed) = 32),
    CONSTRAINT b2b_gateway_state_stage_check CHECK (stage IN ('PENDING', 'ACTIVE')),
    CONSTRAINT b2b_gateway_state_check CHECK (
        (stage = 'ACTIVE') = (credential IS NOT NULL AND enabled_at IS NOT NULL)
    )
);

CREATE TABLE b2b_gateway_peers (
    installation_id text NOT NULL,
    organization_id text NOT NULL,
    product text NOT NULL,
    encryption_public_key bytea NOT NULL,
    signing_public_key bytea NOT NULL,
    first_seen_at timestamptz NOT NULL,
    CONSTRAINT b2b_gateway_peers_pkey PRIMARY KEY (installation_id),
    CONSTRAINT b2b_gateway_peers_encryption_public_key_check CHECK (octet_length(encryption_public_key) = 32),
    CONSTRAINT b2b_gateway_peers_signing_public_key_check CHECK (octet_length(signing_public_key) = 32)
);

CREATE TABLE b2b_gateway_outbox (
    document_id text NOT NULL,
    document_type text NOT NULL,
    document_sha256 text NOT NULL,
    recipient_organization_id text NOT NULL,
    recipient_installation_id text NOT NULL,
    envelope_header bytea NOT NULL,
    envelope_signature bytea NOT NULL,
    ciphertext bytea NOT NULL,
    created_at timestamptz NOT NULL,
    CONSTRAINT b2b_gateway_outbox_pkey PRIMARY KEY (document_id),
    CONSTRAINT b2b_gateway_outbox_document_type_check CHECK (document_type IN ('rfq', 'quotation'))
);

-- +migrate Down
DROP TABLE b2b_gateway_outbox;
DROP TABLE b2b_gateway_peers;
DROP TABLE b2b_gateway_state;
