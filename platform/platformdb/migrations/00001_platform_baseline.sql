-- +migrate Up
-- Sibling products of the same maker may already hold these tables; every
-- statement leaves an existing object as it stands.
CREATE TABLE IF NOT EXISTS local_users (
    id uuid NOT NULL,
    external_subject text NOT NULL,
    display_name text NOT NULL,
    local_role text NOT NULL,
    is_active boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    phone text NOT NULL DEFAULT '',
    email text NOT NULL DEFAULT '',
    is_system_administrator boolean NOT NULL DEFAULT false,
    orvalen_organization_id uuid,
    CONSTRAINT local_users_pkey PRIMARY KEY (id),
    CONSTRAINT local_users_external_subject_key UNIQUE (external_subject),
    CONSTRAINT local_users_external_subject_check CHECK (btrim(external_subject) <> ''),
    CONSTRAINT local_users_display_name_check CHECK (btrim(display_name) <> ''),
    CONSTRAINT local_users_local_role_check CHECK (btrim(local_role) <> ''),
    CONSTRAINT local_users_check CHECK (updated_at >= created_at),
    CONSTRAINT local_users_phone_length_check CHECK (char_length(phone) <= 100),
    CONSTRAINT local_users_email_length_check CHECK (char_length(email) <= 254)
);

CREATE TABLE IF NOT EXISTS company_binding (
    singleton boolean NOT NULL DEFAULT true,
    installation_id uuid NOT NULL,
    organization_id uuid NOT NULL,
    organization_name text NOT NULL,
    hostname text NOT NULL,
    stage text NOT NULL,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    oauth_provider text,
    oauth_client_id text,
    oauth_callback_url text,
    CONSTRAINT company_binding_pkey PRIMARY KEY (singleton),
    CONSTRAINT company_binding_singleton_check CHECK (singleton),
    CONSTRAINT company_binding_installation_id_key UNIQUE (installation_id),
    CONSTRAINT company_binding_organization_id_key UNIQUE (organization_id),
    CONSTRAINT company_binding_hostname_key UNIQUE (hostname),
    CONSTRAINT company_binding_organization_name_check CHECK (btrim(organization_name) <> ''),
    CONSTRAINT company_binding_hostname_check CHECK (btrim(hostname) <> ''),
    CONSTRAINT company_binding_stage_check CHECK (stage IN ('COMPANY_PENDING', 'ACTIVE')),
    CONSTRAINT company_binding_check CHECK (updated_at >= created_at),
    CONSTRAINT company_binding_oauth_metadata_check CHECK (
        (oauth_provider IS NULL AND oauth_client_id IS NULL AND oauth_callback_url IS NULL)
        OR (
            oauth_provider IS NOT NULL
            AND oauth_client_id IS NOT NULL
            AND oauth_callback_url IS NOT NULL
            AND oauth_provider = 'ORVALEN'
            AND oauth_client_id ~ '^[!-~]{1,200}$'
            AND oauth_callback_url = 'https://' || hostname || '/api/auth/callback/orvalen'
        )
    )
);

CREATE TABLE IF NOT EXISTS ai_jobs (
    id uuid NOT NULL,
    task_type text NOT NULL,
    status text NOT NULL,
    contract_version text NOT NULL,
    source_resource_type text NOT NULL,
    source_resource_id uuid NOT NULL,
    source_revision bigint NOT NULL,
    input_snapshot_hash text NOT NULL,
    request_document jsonb NOT NULL,
    result_document jsonb,
    error_code text,
    created_at timestamptz NOT NULL,
    started_at timestamptz,
    finished_at timestamptz,
    expires_at timestamptz NOT NULL,
    requested_by uuid,
    CONSTRAINT ai_jobs_pkey PRIMARY KEY (id),
    CONSTRAINT ai_jobs_status_check CHECK (
        status IN ('QUEUED', 'RUNNING', 'SUCCEEDED', 'FAILED', 'CANCELLED', 'EXPIRED')
    ),
    CONSTRAINT ai_jobs_contract_version_check CHECK (btrim(contract_version) <> ''),
    CONSTRAINT ai_jobs_source_revision_check CHECK (source_revision >= 0),
    CONSTRAINT ai_jobs_input_snapshot_hash_check CHECK (btrim(input_snapshot_hash) <> ''),
    CONSTRAINT ai_jobs_check CHECK (status <> 'SUCCEEDED' OR error_code IS NULL),
    CONSTRAINT ai_jobs_check1 CHECK ((status IN ('QUEUED', 'RUNNING')) = (finished_at IS NULL)),
    CONSTRAINT ai_jobs_requested_by_fkey FOREIGN KEY (requested_by)
        REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS ai_provider_configuration (
    singleton boolean NOT NULL DEFAULT true,
    enabled boolean NOT NULL DEFAULT false,
    adapter text NOT NULL DEFAULT 'OPENAI_COMPATIBLE',
    endpoint text NOT NULL DEFAULT '',
    model text NOT NULL DEFAULT '',
    authentication_mode text NOT NULL DEFAULT 'NONE',
    has_api_key boolean NOT NULL DEFAULT false,
    structured_text_verified_at timestamptz,
    structured_image_verified_at timestamptz,
    updated_at timestamptz,
    updated_by uuid,
    disable_thinking boolean NOT NULL DEFAULT true,
    CONSTRAINT ai_provider_configuration_pkey PRIMARY KEY (singleton),
    CONSTRAINT ai_provider_configuration_singleton_check CHECK (singleton),
    CONSTRAINT ai_provider_configuration_adapter_check CHECK (
        adapter IN ('OPENAI_COMPATIBLE', 'OMNIROUTE', 'AGY_CLI')
    ),
    CONSTRAINT ai_provider_configuration_authentication_mode_check CHECK (
        authentication_mode IN ('NONE', 'BEARER_API_KEY')
    ),
    CONSTRAINT ai_provider_configuration_check CHECK ((updated_at IS NULL) = (updated_by IS NULL)),
    CONSTRAINT ai_provider_configuration_check1 CHECK (
        NOT enabled
        OR (
            btrim(endpoint) <> ''
            AND btrim(model) <> ''
            AND structured_text_verified_at IS NOT NULL
        )
    ),
    CONSTRAINT ai_provider_configuration_updated_by_fkey FOREIGN KEY (updated_by)
        REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS ai_usage_ledger (
    id uuid NOT NULL,
    actor_id uuid NOT NULL,
    company_organization_id uuid,
    logical_job_id uuid NOT NULL,
    ai_job_id uuid,
    task_type text NOT NULL,
    contract_version text NOT NULL,
    provider text NOT NULL,
    configured_model text NOT NULL,
    resolved_model text,
    provider_request_id text,
    status text NOT NULL,
    metadata_status text,
    failure_code text,
    input_tokens bigint,
    output_tokens bigint,
    cached_input_tokens bigint,
    cache_creation_tokens bigint,
    reasoning_tokens bigint,
    total_tokens bigint,
    started_at timestamptz NOT NULL,
    finished_at timestamptz,
    CONSTRAINT ai_usage_ledger_pkey PRIMARY KEY (id),
    CONSTRAINT ai_usage_ledger_actor_id_fkey FOREIGN KEY (actor_id)
        REFERENCES local_users (id) ON DELETE RESTRICT,
    CONSTRAINT ai_usage_ledger_company_organization_id_fkey FOREIGN KEY (company_organization_id)
        REFERENCES company_binding (organization_id) ON DELETE RESTRICT,
    CONSTRAINT ai_usage_ledger_ai_job_id_fkey FOREIGN KEY (ai_job_id)
        REFERENCES ai_jobs (id) ON DELETE RESTRICT,
    CONSTRAINT ai_usage_ledger_task_type_check CHECK (btrim(task_type) <> ''),
    CONSTRAINT ai_usage_ledger_contract_version_check CHECK (btrim(contract_version) <> ''),
    CONSTRAINT ai_usage_ledger_provider_check CHECK (btrim(provider) <> ''),
    CONSTRAINT ai_usage_ledger_configured_model_check CHECK (btrim(configured_model) <> ''),
    CONSTRAINT ai_usage_ledger_resolved_model_check CHECK (
        resolved_model IS NULL OR btrim(resolved_model) <> ''
    ),
    CONSTRAINT ai_usage_ledger_provider_request_id_check CHECK (
        provider_request_id IS NULL OR btrim(provider_request_id) <> ''
    ),
    CONSTRAINT ai_usage_ledger_status_check CHECK (
        status IN ('PENDING', 'SUCCEEDED', 'FAILED', 'UNKNOWN')
    ),
    CONSTRAINT ai_usage_ledger_metadata_status_check CHECK (
        metadata_status IS NULL OR metadata_status IN ('REPORTED', 'UNAVAILABLE')
    ),
    CONSTRAINT ai_usage_ledger_failure_code_check CHECK (
        failure_code IS NULL OR failure_code IN (
            'CONTEXT_CANCELLED', 'CONTEXT_DEADLINE_EXCEEDED', 'MODEL_UNAVAILABLE',
            'MODEL_OUTPUT_INVALID', 'RESULT_UNCERTAIN'
        )
    ),
    CONSTRAINT ai_usage_ledger_input_tokens_check CHECK (input_tokens IS NULL OR input_tokens >= 0),
    CONSTRAINT ai_usage_ledger_output_tokens_check CHECK (output_tokens IS NULL OR output_tokens >= 0),
    CONSTRAINT ai_usage_ledger_cached_input_tokens_check CHECK (
        cached_input_tokens IS NULL OR cached_input_tokens >= 0
    ),
    CONSTRAINT ai_usage_ledger_cache_creation_tokens_check CHECK (
        cache_creation_tokens IS NULL OR cache_creation_tokens >= 0
    ),
    CONSTRAINT ai_usage_ledger_reasoning_tokens_check CHECK (
        reasoning_tokens IS NULL OR reasoning_tokens >= 0
    ),
    CONSTRAINT ai_usage_ledger_total_tokens_check CHECK (total_tokens IS NULL OR total_tokens >= 0),
    CONSTRAINT ai_usage_ledger_check CHECK (
        (
            status = 'PENDING'
            AND metadata_status IS NULL
            AND provider_request_id IS NULL
            AND failure_code IS NULL
            AND finished_at IS NULL
        )
        OR (
            status = 'SUCCEEDED'
            AND metadata_status IS NOT NULL
            AND metadata_status IN ('REPORTED', 'UNAVAILABLE')
            AND failure_code IS NULL
            AND finished_at IS NOT NULL
        )
        OR (
            status = 'UNKNOWN'
            AND metadata_status IS NULL
            AND failure_code IS NOT NULL
            AND failure_code = 'RESULT_UNCERTAIN'
            AND finished_at IS NOT NULL
        )
        OR (
            status = 'FAILED'
            AND failure_code IS NOT NULL
            AND finished_at IS NOT NULL
        )
    ),
    CONSTRAINT ai_usage_ledger_check1 CHECK (
        metadata_status IS NULL
        OR metadata_status <> 'UNAVAILABLE'
        OR (
            input_tokens IS NULL
            AND output_tokens IS NULL
            AND cached_input_tokens IS NULL
            AND cache_creation_tokens IS NULL
            AND reasoning_tokens IS NULL
            AND total_tokens IS NULL
        )
    )
);

CREATE TABLE IF NOT EXISTS local_admin_credentials (
    singleton boolean NOT NULL DEFAULT true,
    user_id uuid NOT NULL,
    password_hash text,
    session_version bigint NOT NULL DEFAULT 0,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT local_admin_credentials_pkey PRIMARY KEY (singleton),
    CONSTRAINT local_admin_credentials_user_id_key UNIQUE (user_id),
    CONSTRAINT local_admin_credentials_user_id_fkey FOREIGN KEY (user_id)
        REFERENCES local_users (id) ON DELETE RESTRICT,
    CONSTRAINT local_admin_credentials_singleton_check CHECK (singleton),
    CONSTRAINT local_admin_credentials_password_hash_check CHECK (
        password_hash IS NULL OR btrim(password_hash) <> ''
    ),
    CONSTRAINT local_admin_credentials_session_version_check CHECK (session_version >= 0),
    CONSTRAINT local_admin_credentials_check CHECK (updated_at >= created_at)
);

CREATE TABLE IF NOT EXISTS local_admin_terms_acceptances (
    user_id uuid NOT NULL,
    document_version text NOT NULL,
    document_sha256 text NOT NULL,
    required_at timestamptz NOT NULL,
    accepted_at timestamptz,
    CONSTRAINT local_admin_terms_acceptances_pkey PRIMARY KEY (user_id, document_version),
    CONSTRAINT local_admin_terms_acceptances_user_id_fkey FOREIGN KEY (user_id)
        REFERENCES local_users (id) ON DELETE RESTRICT,
    CONSTRAINT local_admin_terms_acceptances_document_version_check CHECK (
        char_length(document_version) BETWEEN 1 AND 64
    ),
    CONSTRAINT local_admin_terms_acceptances_document_sha256_check CHECK (
        document_sha256 ~ '^[0-9a-f]{64}$'
    ),
    CONSTRAINT local_admin_terms_acceptances_check CHECK (
        accepted_at IS NULL OR accepted_at >= required_at
    )
);

CREATE TABLE IF NOT EXISTS member_invites (
    id uuid NOT NULL,
    email text NOT NULL,
    local_role text NOT NULL,
    is_active boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL,
    created_by uuid NOT NULL,
    CONSTRAINT member_invites_pkey PRIMARY KEY (id),
    CONSTRAINT member_invites_email_unique UNIQUE (email),
    CONSTRAINT member_invites_local_role_check CHECK (local_role IN ('ADMIN', 'MEMBER')),
    CONSTRAINT member_invites_created_by_fkey FOREIGN KEY (created_by)
        REFERENCES local_users (id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS software_update_state (
    singleton boolean NOT NULL DEFAULT true,
    installation_anchor timestamptz NOT NULL DEFAULT clock_timestamp(),
    last_automatic_slot bigint,
    last_automatic_attempt_at timestamptz,
    release_state text NOT NULL DEFAULT 'NOT_CHECKED',
    release_envelope bytea,
    CONSTRAINT software_update_state_pkey PRIMARY KEY (singleton),
    CONSTRAINT software_update_state_singleton_check CHECK (singleton),
    CONSTRAINT software_update_state_check CHECK (
        (last_automatic_slot IS NULL) = (last_automatic_attempt_at IS NULL)
    ),
    CONSTRAINT software_update_state_last_automatic_slot_check CHECK (
        last_automatic_slot IS NULL OR last_automatic_slot >= 1
    ),
    CONSTRAINT software_update_state_release_state_check CHECK (
        release_state IN ('NOT_CHECKED', 'CHECK_FAILED', 'UP_TO_DATE', 'AVAILABLE')
    ),
    CONSTRAINT software_update_state_check1 CHECK (
        (release_state IN ('UP_TO_DATE', 'AVAILABLE')) = (release_envelope IS NOT NULL)
    )
);

CREATE INDEX IF NOT EXISTS ai_usage_ledger_actor_finished_idx
    ON ai_usage_ledger (actor_id, finished_at DESC);

CREATE INDEX IF NOT EXISTS ai_usage_ledger_logical_job_started_idx
    ON ai_usage_ledger (logical_job_id, started_at);

CREATE UNIQUE INDEX IF NOT EXISTS local_admin_terms_acceptances_pending_user_idx
    ON local_admin_terms_acceptances (user_id) WHERE accepted_at IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS local_users_one_system_administrator_idx
    ON local_users (is_system_administrator) WHERE is_system_administrator;

-- +migrate StatementBegin
-- A ledger row is written PENDING and may move once to a final state; who and
-- what it was charged to never changes, and rows are never deleted.
CREATE OR REPLACE FUNCTION ai_usage_ledger_allow_final_transition() RETURNS trigger AS $$
DECLARE
    final_columns text[] := ARRAY[
        'status', 'resolved_model', 'provider_request_id', 'metadata_status', 'failure_code',
        'input_tokens', 'output_tokens', 'cached_input_tokens', 'cache_creation_tokens',
        'reasoning_tokens', 'total_tokens', 'finished_at'
    ];
BEGIN
    IF TG_OP = 'DELETE' THEN
        RAISE EXCEPTION 'AI usage ledger does not allow delete' USING ERRCODE = '55000';
    END IF;
    IF OLD.status IS DISTINCT FROM 'PENDING'
        OR NEW.status IS NULL
        OR NEW.status NOT IN ('SUCCEEDED', 'FAILED', 'UNKNOWN') THEN
        RAISE EXCEPTION 'AI usage ledger allows only PENDING to a final state' USING ERRCODE = '55000';
    END IF;
    IF (to_jsonb(OLD) - final_columns) IS DISTINCT FROM (to_jsonb(NEW) - final_columns) THEN
        RAISE EXCEPTION 'AI usage ledger attribution is immutable' USING ERRCODE = '55000';
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE OR REPLACE TRIGGER ai_usage_ledger_final_transition
    BEFORE DELETE OR UPDATE ON ai_usage_ledger
    FOR EACH ROW EXECUTE FUNCTION ai_usage_ledger_allow_final_transition();

-- +migrate Down
SELECT 1;
