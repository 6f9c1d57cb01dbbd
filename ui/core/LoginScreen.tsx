export interface LoginScreenProps {
  // The session bootstrap, run after a sign-in has stored its tokens.
  getUserInfo?: () => Promise<void>;
}

// Placeholder until the login screen is built.
export function LoginScreen(_props: LoginScreenProps) {
  return <div className="auth_container" />;
}
